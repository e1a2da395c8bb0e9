// The whole-BOM export dialog of the session page: starts a batch export,
// follows its progress one poll at a time, offers the finished archive, and
// downloads the session's standalone shop traveler PDF. State is kept in
// memory; outside text is put on the page as text only.
//
// Needs shop-suite-common.js loaded before it. Loaded as a plain script it
// installs itself on the window. Under node the file exports its factory so
// tests can run it against a stub window; the factory returns
// SpindrakeBatchExportHelpers.
(function (factory) {
  'use strict';
  if (typeof module === 'object' && module.exports) {
    module.exports = factory;
  } else {
    factory(window);
  }
})(function (win) {
  'use strict';

  var doc = win.document;
  var common = win.SpindrakeShopSuiteCommon;
  var POLL_DELAY_MS = 400;
  var TRAVELER_WAIT_HINT = 'Wait for batch export to finish before downloading Shop Traveler PDF';

  // Percentage, counter and status line of a job's status.
  function computeBatchExportProgress(status) {
    var s = status || {};
    var total = Math.max(0, Number(s.total_profiles) || 0);
    var done = Math.max(0, Number(s.completed_profiles) || 0);
    var percent = 0;
    if (s.status === 'completed') {
      percent = 100;
    } else if (total > 0) {
      percent = Math.min(100, Math.round((done / total) * 100));
    }
    var text = 'Queued for batch export...';
    if (s.status === 'completed') {
      text = 'Batch export complete';
    } else if (s.status === 'failed') {
      text = 'Batch export failed';
    } else if (s.status === 'running' && s.current_profile) {
      text = 'Exporting ' + s.current_profile + '...';
    }
    return { percent: percent, counter: done + ' / ' + total + ' profiles', statusText: text };
  }

  var helpers = { computeBatchExportProgress: computeBatchExportProgress };
  win.SpindrakeBatchExportHelpers = helpers;
  if (!doc || typeof doc.getElementById !== 'function') { return helpers; }

  function byId(id) { return doc.getElementById(id); }
  function enc(s) { return encodeURIComponent(String(s)); }
  var setText = common.setText;
  var el = common.el;
  var clear = common.clear;
  var errorText = common.errorText;

  // A request through the page's error hook: a lost connection shows its
  // banner; a refusal rejects with the server's words and status.
  function send(url, init) { return win.Spindrake.errorHook.request(url, init); }

  function report(err, action, extra) {
    var reporter = win.SpindrakeErrors;
    if (!reporter || typeof reporter.capture !== 'function') { return; }
    var ctx = { source: 'batch-export:' + action };
    Object.keys(extra || {}).forEach(function (k) { ctx[k] = extra[k]; });
    reporter.capture(err, ctx);
  }

  // `round` counts the times polling was stopped: a reply to a poll sent
  // before the last stop (a reset of the dialog, say) is dropped.
  var state = { processId: '', jobId: '', pollTimer: null, polling: false, lastStatus: null, round: 0 };

  function dialog() { return byId('batch-export-modal'); }
  function isOpen() { return common.isDialogOpen(dialog()); }

  function showError(message, retry) {
    var b = byId('batch-export-error');
    setText(byId('batch-export-error-text'), message);
    if (b) { b.hidden = !message; }
    var r = byId('batch-export-retry');
    if (r) { r.hidden = !(message && retry); }
  }

  function setDownload(status) {
    var a = byId('batch-export-download');
    if (!a) { return; }
    if (status && status.status === 'completed') {
      var href = status.download_url ||
        ('/api/process/' + enc(state.processId) + '/bom/batch-export/' + enc(status.job_id) + '/download');
      a.setAttribute('href', href);
      a.setAttribute('download', status.zip_filename || 'batch_gcode.zip');
      a.setAttribute('aria-disabled', 'false');
      if (a.classList) { a.classList.remove('is-disabled'); }
      return;
    }
    a.removeAttribute('href');
    a.removeAttribute('download');
    a.setAttribute('aria-disabled', 'true');
    if (a.classList) { a.classList.add('is-disabled'); }
  }

  function syncTravelerButton() {
    var b = byId('batch-export-traveler-btn');
    if (!b) { return; }
    var waiting = state.polling && !(state.lastStatus && state.lastStatus.status === 'completed');
    b.disabled = waiting;
    b.title = waiting ? TRAVELER_WAIT_HINT : '';
  }

  function renderProfiles(profiles) {
    var tbody = byId('batch-export-profiles');
    if (!tbody) { return; }
    clear(tbody);
    var list = Array.isArray(profiles) ? profiles : [];
    if (list.length === 0) {
      common.emptyRow(tbody, 'No profiles queued yet.', 4);
      return;
    }
    list.forEach(function (p) {
      var row = el('tr');
      row.appendChild(el('td', p.display_label || p.profile_key || ''));
      row.appendChild(el('td', p.folder_name || ''));
      row.appendChild(el('td', String(Number(p.file_count) || 0), 'num'));
      var status = p.status || 'pending';
      if (p.error) { status = (p.status || 'failed') + ': ' + p.error; }
      row.appendChild(el('td', status, 'batch-profile-' + (p.status || 'pending')));
      tbody.appendChild(row);
    });
  }

  function renderWarnings(warnings) {
    var list = Array.isArray(warnings) ? warnings : [];
    setText(byId('batch-export-warnings-summary'), list.length === 0
      ? '0 warnings \u2014 ready for shop floor'
      : list.length + ' warning(s) \u2014 review before downloading');
    var ul = byId('batch-export-warnings');
    if (!ul) { return; }
    clear(ul);
    list.forEach(function (w) {
      var text = (w && (w.message || w.code)) || 'Warning';
      ul.appendChild(el('li', (w && w.profile_key ? '[' + w.profile_key + '] ' : '') + text));
    });
  }

  function archiveLine(s) {
    if (s.status === 'queued' || s.status === 'running') { return 'Building archive...'; }
    var files = s.manifest && s.manifest.summary ? s.manifest.summary.total_files : undefined;
    if (s.zip_filename && files !== undefined && files !== null) {
      return s.zip_filename + ' (' + files + ' files)';
    }
    return 'Archive pending...';
  }

  function renderStatus(s) {
    var p = computeBatchExportProgress(s);
    var bar = byId('batch-export-progress-bar');
    if (bar) {
      bar.style.width = p.percent + '%';
      bar.setAttribute('aria-valuenow', String(p.percent));
    }
    setText(byId('batch-export-progress-percent'), p.percent + '%');
    setText(byId('batch-export-counter'), p.counter);
    setText(byId('batch-export-status'), p.statusText);
    renderProfiles(s.profiles);
    renderWarnings(s.warnings);
    setText(byId('batch-export-archive'), archiveLine(s));
    setDownload(s);
    // The job's own word replaces whatever an earlier request left.
    showError(s.status === 'failed' ? (s.error || 'Batch export failed.') : '', s.status === 'failed');
    syncTravelerButton();
  }

  function resetDialog() {
    stopPolling();
    state.jobId = '';
    state.lastStatus = null;
    var bar = byId('batch-export-progress-bar');
    if (bar) {
      bar.style.width = '0%';
      bar.setAttribute('aria-valuenow', '0');
    }
    setText(byId('batch-export-progress-percent'), '0%');
    setText(byId('batch-export-counter'), '0 / 0 profiles');
    setText(byId('batch-export-status'), 'Waiting for profile queue...');
    renderProfiles([]);
    renderWarnings([]);
    setText(byId('batch-export-archive'), 'Archive pending...');
    setDownload(null);
    showError('', false);
    syncTravelerButton();
  }

  function stopPolling() {
    state.round += 1;
    if (state.pollTimer !== null) {
      win.clearTimeout(state.pollTimer);
      state.pollTimer = null;
    }
    state.polling = false;
  }

  function isLive(s) { return !!(s && (s.status === 'queued' || s.status === 'running')); }

  function schedulePoll() {
    state.polling = true;
    syncTravelerButton();
    state.pollTimer = win.setTimeout(function () {
      state.pollTimer = null;
      pollOnce(state.jobId);
    }, POLL_DELAY_MS);
  }

  function pollOnce(jobId) {
    var pid = state.processId;
    var round = state.round;
    // A reply for an earlier job or round, or one after the dialog closed,
    // is old news: a refused start, say, keeps its words.
    var stale = function () { return !isOpen() || jobId !== state.jobId || pid !== state.processId || round !== state.round; };
    return send('/api/process/' + enc(pid) + '/bom/batch-export/' + enc(jobId), { headers: { Accept: 'application/json' } })
      .then(function (r) { return r.json(); })
      .then(function (s) {
        if (stale()) { return; }
        state.lastStatus = s;
        renderStatus(s);
        if (isLive(s)) { schedulePoll(); } else { stopPolling(); syncTravelerButton(); }
      })
      .catch(function (err) {
        if (stale()) { return; }
        report(err, 'poll', { status: err.status });
        stopPolling();
        setDownload(null);
        syncTravelerButton();
        showError('Failed to poll batch export status: ' + errorText(err), false);
      });
  }

  function startBatchExport() {
    var pid = state.processId;
    // Kept until the server takes the new export: a refused start leaves a
    // running job of the session to follow when the dialog opens again.
    var previous = { jobId: state.jobId, status: state.lastStatus };
    resetDialog();
    if (!pid) {
      showError('Missing process ID for batch export.', false);
      return Promise.resolve(false);
    }
    setText(byId('batch-export-status'), 'Starting batch export...');
    return send('/api/process/' + enc(pid) + '/bom/batch-export', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
      body: '{}'
    }).then(function (r) {
      return r.json().then(function (s) {
        if (pid !== state.processId || !isOpen()) { return false; }
        state.jobId = s.job_id || '';
        state.lastStatus = s;
        renderStatus(s);
        if (isLive(s)) { schedulePoll(); }
        return true;
      });
    }, function (err) {
      if (!err || !err.refused) { throw err; }
      report(err, 'start', { status: err.status });
      if (pid !== state.processId) { return false; }
      if (!state.jobId && isLive(previous.status)) {
        state.jobId = previous.jobId;
        state.lastStatus = previous.status;
      }
      setText(byId('batch-export-status'), 'Batch export not started');
      showError(err.message, true);
      return false;
    }).catch(function (err) {
      report(err, 'start');
      showError('Failed to start batch export: ' + errorText(err), true);
      return false;
    });
  }

  function openBatchExportModal(processId) {
    var d = dialog();
    if (!d) { return Promise.resolve(false); }
    var list = byId('stock-actions-dropdown');
    if (list && !list.hidden) { win.Spindrake.actions.call('toggleStockActionsMenu'); }
    common.bindDialog(d, closeBatchExportModal);
    var given = processId !== undefined && processId !== null ? String(processId).trim() : '';
    var pid = given || state.processId || (d.getAttribute('data-process-id') || '');
    var resume = pid === state.processId && state.jobId && isLive(state.lastStatus);
    state.processId = pid;
    common.showDialog(d);
    // Reopened while its export still runs: follow that job again rather
    // than start one the server would refuse.
    if (resume) {
      renderStatus(state.lastStatus);
      return pollOnce(state.jobId).then(function () { return true; });
    }
    return startBatchExport();
  }

  function closeBatchExportModal() {
    stopPolling();
    common.hideDialog(dialog());
  }

  function travelerProblem(message) {
    if (isOpen()) {
      showError(message, false);
      return;
    }
    common.toast(message);
  }

  function downloadShopTravelerPDF(processId) {
    var given = processId !== undefined && processId !== null ? String(processId).trim() : '';
    var pid = common.resolveProcessId(given || state.processId);
    if (!pid) {
      travelerProblem('No active CAD session loaded.');
      return Promise.resolve(false);
    }
    var button = byId('batch-export-traveler-btn');
    var label = button ? button.textContent : '';
    if (button) {
      button.disabled = true;
      button.textContent = 'Generating...';
    }
    function done() {
      if (button) { button.textContent = label; }
      syncTravelerButton();
    }
    return send('/api/process/' + enc(pid) + '/bom/traveler.pdf').then(function (r) {
      var name = common.dispositionFilename(r.headers.get('Content-Disposition')) ||
        'Shop_Traveler_' + pid.replace(/[^A-Za-z0-9._-]+/g, '_') + '.pdf';
      return r.blob().then(function (blob) {
        common.offerDownload(blob, name);
        done();
        return true;
      });
    }, function (err) {
      if (!err || !err.refused) { throw err; }
      report(err, 'traveler', { status: err.status });
      done();
      travelerProblem(err.message);
      return false;
    }).catch(function (err) {
      report(err, 'traveler');
      done();
      travelerProblem('Shop Traveler PDF download failed: ' + errorText(err));
      return false;
    });
  }

  doc.addEventListener('keydown', function (ev) {
    if (ev.key === 'Escape' && isOpen()) { closeBatchExportModal(); }
  });

  var actions = win.Spindrake.actions;
  // The stock-actions menu's item opens it for the workspace's session.
  actions.register('openBatchExportModal', openBatchExportModal, ['processId']);
  actions.register('closeBatchExportModal', closeBatchExportModal, []);
  actions.register('startBatchExport', startBatchExport, []);
  actions.register('downloadShopTravelerPDF', downloadShopTravelerPDF, []);
  actions.expose(['openBatchExportModal', 'closeBatchExportModal', 'startBatchExport', 'downloadShopTravelerPDF']);
  return helpers;
});
