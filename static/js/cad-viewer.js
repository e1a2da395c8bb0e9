// Placeholder module: the CAD viewers of the session page are not built yet.
// The session page imports this module in their place; it exports nothing
// and leaves window.renderDualSessionViewers undefined.
export {};
