// Placeholder: the Smart CAM panel's controller is not built yet.
// The session page loads this file in its place; it defines nothing.
