// Placeholder: the 3D cut simulation of the session page is not built yet.
// The session page loads this file in its place; it defines nothing.
