// Development mode: the page reloads when a template or script changes on
// disk, and again once a restarted application answers its ping. The
// addresses come from the script element's data attributes.
(function (factory) {
  'use strict';
  if (typeof module === 'object' && module.exports) {
    module.exports = factory;
  } else {
    factory(window, { script: document.currentScript });
  }
})(function (win, setup) {
  'use strict';
  var script = (setup && setup.script) || null;
  var reloadUrl = (script && script.getAttribute('data-reload-url')) || '/dev/live-reload';
  var pingUrl = (script && script.getAttribute('data-ping-url')) || '/dev/ping';
  var offline = false;
  var timer = null;

  function ping() {
    win.fetch(pingUrl, { cache: 'no-store' }).then(function (r) {
      if (!r.ok) { offline = true; return; }
      if (offline) { win.location.reload(); }
    }).catch(function () { offline = true; });
  }

  if (typeof win.EventSource === 'function') {
    var es = new win.EventSource(reloadUrl);
    es.addEventListener('reload', function () { win.location.reload(); });
    es.onopen = function () { offline = false; if (timer) { win.clearInterval(timer); timer = null; } };
    es.onerror = function () { if (!timer) { timer = win.setInterval(ping, 1000); } };
  }
  return { reloadUrl: reloadUrl, pingUrl: pingUrl };
});
