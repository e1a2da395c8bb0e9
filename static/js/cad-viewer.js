// The session page's CAD viewers: re-exports of the viewer modules and the
// functions the page scripts call on the global object.
import * as occt from './cad-viewer-occt.js';
import * as core from './cad-viewer-core.js';
import * as session from './cad-viewer-session.js';
import * as interact from './cad-viewer-interact.js';

export * from './cad-viewer-occt.js';
export * from './cad-viewer-core.js';
export * from './cad-viewer-session.js';
export * from './cad-viewer-interact.js';

const W = typeof window !== 'undefined' ? window : globalThis;

const globals = {
  renderDualSessionViewers: session.renderDualSessionViewers,
  refreshSynthesizedFlatViewer: session.refreshSynthesizedFlatViewer,
  getGlobalCadViewer: session.getGlobalCadViewer,
  getGlobalOverviewViewer: session.getGlobalOverviewViewer,
  initCadViewer: session.initCadViewer,
  initPartViewer: session.initPartViewer,
  initOverviewViewer: session.initOverviewViewer,
  loadStepPreview: session.loadStepPreview,
  hoverSolid: session.hoverSolid,
  unhoverSolid: session.unhoverSolid,
  syncPackColorsWithOverview: session.syncPackColorsWithOverview,
  startTwoPointScalePick: session.startTwoPointScalePick,
  cancelTwoPointScalePick: session.cancelTwoPointScalePick,
  destroyCadViewers: session.destroyCadViewers,
  parseStepBuffer: occt.parseStepBuffer,
  getOcct: occt.getOcct,
  clearOcctCache: occt.clearOcctCache,
  getContourInteractMode: interact.getContourInteractMode,
  setContourInteractMode: interact.setContourInteractMode,
  openContourInteractForFeature: interact.openContourInteractForFeature,
  resetManualPierce: interact.resetManualPierce,
  syncContourModeToolbar: interact.syncContourModeToolbar,
};

const errors = W.SpindrakeErrors;
for (const [name, fn] of Object.entries(globals)) {
  W[name] = errors && typeof errors.wrap === 'function' ? errors.wrap('cad_viewer_' + name, fn) : fn;
}
// The feature drawers' pierce and tab buttons name these; the page's
// scripts call the rest.
if (W.Spindrake && W.Spindrake.actions) {
  const actions = W.Spindrake.actions;
  actions.register('openContourInteractForFeature', W.openContourInteractForFeature, ['featureId', 'interactMode']);
  actions.register('resetManualPierce', W.resetManualPierce, ['featureId']);
  actions.register('renderDualSessionViewers', W.renderDualSessionViewers);
  actions.register('refreshSynthesizedFlatViewer', W.refreshSynthesizedFlatViewer);
  actions.register('hoverSolid', W.hoverSolid, ['solidId']);
  actions.register('unhoverSolid', W.unhoverSolid, []);
  actions.register('syncPackColorsWithOverview', W.syncPackColorsWithOverview);
  actions.register('getGlobalCadViewer', W.getGlobalCadViewer, []);
}
W.CadViewer = core.CadViewer;
W.ContourInteract = interact.ContourInteract;
session.bindViewerResize();
// Page scripts that ran before this module wait for this.
if (W.document && typeof W.document.dispatchEvent === 'function' && typeof W.Event === 'function') {
  W.document.dispatchEvent(new W.Event('spindrake:cad-viewer-ready'));
}
