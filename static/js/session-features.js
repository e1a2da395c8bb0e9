// Placeholder: the features pane's script is not built yet.
// The session page loads this file in its place; it defines nothing.
