// Verification reports of machine profiles: a profile that has not been
// proven on real hardware asks for a dry run or a test cut; the report is
// stored by the application and then offered as an e-mail draft to the
// maker's support mailbox (the dialog's data-support-email), with a copy
// button for mail programs that a draft cannot reach.
//
// Loaded as a plain script it installs itself on the window. Under node the
// file exports its factory so tests can run it against a stub window.
(function (factory) {
  'use strict';
  if (typeof module === 'object' && module.exports) {
    module.exports = factory;
  } else {
    factory(window);
  }
})(function (win) {
  'use strict';

  var DEFAULT_SUPPORT_EMAIL = 'support@spindrake.example';
  var EVIDENCE_LIMIT = 900;
  var OUTCOMES = { dry_run_ok: 'Dry Run OK', live_cut_verified: 'Live Cut Verified', needs_tweak: 'Needs Tweak' };

  // The last result per profile, while the page lives.
  var results = {};
  var submitting = false;

  function doc() { return win.document; }
  function byId(id) { var d = doc(); return d ? d.getElementById(id) : null; }
  function setText(el, t) { if (el) { el.textContent = t === undefined || t === null ? '' : String(t); } }
  function valueOf(id) { var el = byId(id); return el ? String(el.value || '').trim() : ''; }
  function isObject(v) { return v !== null && typeof v === 'object' && !Array.isArray(v); }

  function capture(err, action) {
    var sink = win.SpindrakeErrors;
    if (sink && typeof sink.capture === 'function') { sink.capture(err, { action: action, kind: 'caught_error' }); }
  }

  var actions = win.Spindrake.actions;

  function activeMachine() { return actions.call('getActiveMachine'); }

  function resolveMachineVerificationStatus(m) {
    if (!isObject(m)) { return 'beta'; }
    var adv = isObject(m.advanced) ? m.advanced : {};
    var s = m.verification_status !== undefined && m.verification_status !== null && m.verification_status !== ''
      ? m.verification_status : adv.verification_status;
    return String(s || '').trim().toLowerCase() === 'verified' ? 'verified' : 'beta';
  }

  function dialectOf(m) {
    var H = win.SpindrakeMachinesHelpers;
    return H && typeof H.resolveControllerDialect === 'function' ? H.resolveControllerDialect(m) : '';
  }

  // The plain-text report that goes into the e-mail draft.
  function composeReport(m, sent, submissionId) {
    var evidence = String(sent.media_reference || '');
    var cut = evidence.length > EVIDENCE_LIMIT;
    var lines = [
      'Spindrake machine verification report',
      '',
      'Submission ID: ' + submissionId,
      'Machine: ' + (m.name || m.id) + ' (' + m.id + ')',
      'Controller dialect: ' + (dialectOf(m) || 'unknown'),
      'Controller / firmware: ' + (sent.controller_software_version || 'not given'),
      'Outcome: ' + (OUTCOMES[sent.test_cut_result] || sent.test_cut_result),
      'Tester: ' + (sent.tester_name || 'not given') + ' <' + sent.tester_email + '>',
      '',
      'Notes:',
      sent.notes,
      '',
      'Evidence:',
      evidence ? evidence.slice(0, EVIDENCE_LIMIT) : 'none'
    ];
    if (cut) { lines.push('[evidence cut to ' + EVIDENCE_LIMIT + ' of ' + evidence.length + ' characters; the full text is stored with the report]'); }
    return lines.join('\n');
  }

  function supportAddress() {
    var overlay = byId('machines-modal-overlay');
    var a = overlay && overlay.getAttribute('data-support-email');
    return a || DEFAULT_SUPPORT_EMAIL;
  }

  function mailtoFor(m, report) {
    var subject = 'Machine verification: ' + (m.name || m.id);
    return 'mailto:' + encodeURIComponent(supportAddress()).replace(/%40/g, '@') +
      '?subject=' + encodeURIComponent(subject) + '&body=' + encodeURIComponent(report);
  }

  function showResult(result) {
    var box = byId('machine-verification-result');
    if (!box) { return; }
    var copy = byId('mv-copy-report-btn');
    box.hidden = !result;
    if (box.classList) {
      box.classList.remove('is-ok');
      box.classList.remove('is-error');
    }
    if (!result) { return; }
    var detail = byId('mv-result-detail');
    if (result.ok) {
      if (box.classList) { box.classList.add('is-ok'); }
      setText(byId('mv-result-title'), 'Verification Recorded');
      setText(detail, 'Submission ' + result.id + '. ');
      var link = doc().createElement('a');
      link.id = 'mv-mail-draft-link';
      link.href = result.mailto;
      link.textContent = 'Open the e-mail draft to ' + supportAddress();
      detail.appendChild(link);
    } else {
      if (box.classList) { box.classList.add('is-error'); }
      setText(byId('mv-result-title'), 'Submission failed: ');
      setText(detail, result.error);
    }
    if (copy) { copy.hidden = !result.ok; }
  }

  function syncMachineVerificationPanel(machine) {
    var m = machine || activeMachine();
    var verified = resolveMachineVerificationStatus(m) === 'verified';
    var badge = byId('machine-verification-header-badge');
    setText(badge, verified ? 'Hardware Verified' : 'Beta \u00b7 Help Verify');
    if (badge && badge.classList) {
      badge.classList[verified ? 'add' : 'remove']('is-verified');
      badge.classList[verified ? 'remove' : 'add']('is-beta');
    }
    var banner = byId('machine-verification-banner');
    if (banner) { banner.hidden = !m || verified; }
    var form = byId('machine-verification-form-box');
    if (form && (!m || verified)) { form.hidden = true; }
    showResult(m ? results[m.id] : null);
    return verified ? 'verified' : 'beta';
  }

  // force: true or false (also as the text of a data attribute), else the
  // form toggles.
  function toggleMachineVerificationForm(force) {
    var form = byId('machine-verification-form-box');
    if (!form) { return false; }
    var wanted = force === 'true' ? true : (force === 'false' ? false : force);
    var open = typeof wanted === 'boolean' ? wanted : form.hidden;
    form.hidden = !open;
    if (open) {
      var first = byId('mv-controller-firmware');
      if (first && typeof first.focus === 'function') { first.focus(); }
    }
    return open;
  }

  function submitMachineVerification() {
    var m = activeMachine();
    if (!m || submitting) { return Promise.resolve(false); }
    var evidence = valueOf('mv-evidence');
    var body = {
      controller_software_version: valueOf('mv-controller-firmware'),
      test_cut_result: valueOf('mv-test-cut-outcome') || 'dry_run_ok',
      tester_name: valueOf('mv-submitter-name'),
      tester_email: valueOf('mv-submitter-email'),
      notes: valueOf('mv-test-notes'),
      media_reference: evidence ? evidence : null
    };
    var H = win.SpindrakeMachinesHelpers;
    var button = byId('mv-submit-btn');
    submitting = true;
    if (button) { button.disabled = true; }
    var machineId = m.id;
    return H.requestJSON('POST', '/machines/' + encodeURIComponent(machineId) + '/verification-submit', body).then(function (r) {
      if (!r.ok || !isObject(r.body)) {
        results[machineId] = { ok: false, error: r.message || ('HTTP ' + r.status) };
        return false;
      }
      var id = r.body.submission_id || r.body.submissionId || '';
      var report = composeReport(m, body, id);
      var mailto = mailtoFor(m, report);
      results[machineId] = { ok: true, id: id, report: report, mailto: mailto };
      openDraft(mailto);
      return true;
    }).catch(function (err) {
      capture(err, 'machineVerification.submit');
      results[machineId] = { ok: false, error: err.message || String(err) };
      return false;
    }).then(function (ok) {
      submitting = false;
      if (button) { button.disabled = false; }
      var current = activeMachine();
      if (current && current.id === machineId) { showResult(results[machineId]); }
      return ok;
    });
  }

  // The mail program opens from a link; a browser without one stays put.
  function openDraft(mailto) {
    var d = doc();
    if (!d || typeof d.createElement !== 'function') { return; }
    var a = d.createElement('a');
    a.href = mailto;
    a.rel = 'noopener';
    a.style.display = 'none';
    d.body.appendChild(a);
    try { a.click(); } catch (err) { capture(err, 'machineVerification.openDraft'); }
    d.body.removeChild(a);
  }

  function copyMachineVerificationReport() {
    var m = activeMachine();
    var result = m ? results[m.id] : null;
    if (!result || !result.ok) { return Promise.resolve(false); }
    var button = byId('mv-copy-report-btn');
    var done = function () {
      if (!button) { return true; }
      var was = button.textContent;
      button.textContent = 'Copied!';
      win.setTimeout(function () { button.textContent = was; }, 1500);
      return true;
    };
    var nav = win.navigator;
    if (nav && nav.clipboard && typeof nav.clipboard.writeText === 'function') {
      return nav.clipboard.writeText(result.report).then(done, function (err) {
        capture(err, 'machineVerification.copy');
        return false;
      });
    }
    return Promise.resolve(false);
  }

  actions.register('toggleMachineVerificationForm', toggleMachineVerificationForm, ['show']);
  actions.register('submitMachineVerification', submitMachineVerification, []);
  actions.register('copyMachineVerificationReport', copyMachineVerificationReport, []);
  actions.register('resolveMachineVerificationStatus', resolveMachineVerificationStatus);
  actions.register('syncMachineVerificationPanel', syncMachineVerificationPanel);
  actions.expose(['resolveMachineVerificationStatus', 'syncMachineVerificationPanel', 'toggleMachineVerificationForm',
    'submitMachineVerification', 'copyMachineVerificationReport']);
  var api = {
    composeReport: composeReport,
    EVIDENCE_LIMIT: EVIDENCE_LIMIT,
    resolveMachineVerificationStatus: resolveMachineVerificationStatus,
    syncMachineVerificationPanel: syncMachineVerificationPanel,
    toggleMachineVerificationForm: toggleMachineVerificationForm,
    submitMachineVerification: submitMachineVerification,
    copyMachineVerificationReport: copyMachineVerificationReport
  };
  win.SpindrakeMachineVerification = api;
  return api;
});
