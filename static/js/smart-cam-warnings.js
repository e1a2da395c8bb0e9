// Placeholder: the Smart CAM warnings dialog is not built yet.
// The session page loads this file in its place; it defines nothing.
