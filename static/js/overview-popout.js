// Placeholder: the model overview's pop-out window script is not built yet.
// The session page loads this file in its place; it defines nothing.
