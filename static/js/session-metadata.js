// Placeholder: the session metadata section's script is not built yet.
// The session page loads this file in its place; it defines nothing.
