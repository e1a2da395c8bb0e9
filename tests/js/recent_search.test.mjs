import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { loadScript, stubWindow, recordingErrors, deferred, jsonResponse, abortError } from './helpers.mjs';

function load(extra = {}) {
  const errors = recordingErrors();
  const win = stubWindow({ SpindrakeErrors: errors, ...extra });
  return { win, errors, search: loadScript('js/recent-search.js', win) };
}

describe('recent-session search', () => {
  test('search URL', () => {
    const { search } = load();
    const cases = [
      ['', '/api/recent-sessions'],
      ['   ', '/api/recent-sessions'],
      [null, '/api/recent-sessions'],
      [' bracket ', '/api/recent-sessions?q=bracket'],
      ['customer-name:Acme & Sons/#1', '/api/recent-sessions?q=customer-name%3AAcme%20%26%20Sons%2F%231'],
    ];
    for (const [q, want] of cases) { assert.equal(search.buildSearchUrl(q), want, JSON.stringify(q)); }
  });

  test('sessions from a list or from an object holding one', () => {
    const { search } = load();
    const rows = [{ process_id: 'a' }];
    const cases = [[rows, rows], [{ sessions: rows }, rows], [{ sessions: null }, []], [null, []], ['text', []], [{ error: 'x' }, []]];
    for (const [payload, want] of cases) { assert.deepEqual(search.extractSessions(payload), want); }
  });

  test('metadata badges: the three business keys first, then the rest in locale order, blanks dropped', () => {
    const { search } = load();
    const entries = search.getOrderedMetadataEntries({
      zeta: 'last',
      'invoice-id': ' INV-7 ',
      Beta: 'b',
      alpha: ' a ',
      'customer-name': 'Acme',
      ' customer-id ': 'shadow',
      'customer-id': 'C-1',
      '   ': 'no key',
      empty: '   ',
      count: 3,
      missing: null,
    });
    assert.deepEqual(entries.map((e) => `${e.key}: ${e.value}`), [
      'customer-id: C-1', 'customer-name: Acme', 'invoice-id: INV-7', 'alpha: a', 'Beta: b', 'count: 3', 'zeta: last',
    ]);
    assert.deepEqual(search.getOrderedMetadataEntries({ 'customer-id': '  ' }), []);
    assert.deepEqual(search.getOrderedMetadataEntries(null), []);
  });

  test('an answer that arrives after a newer search began is ignored, and the older request is aborted', async () => {
    const pending = [];
    const fetch = (url, init) => {
      const d = deferred();
      pending.push({ url, init, d });
      return d.promise;
    };
    const { search, errors } = load({ fetch });
    const first = search.executeSearch('br');
    const second = search.executeSearch('bracket');
    await new Promise((r) => setImmediate(r));
    assert.deepEqual(pending.map((p) => p.url), ['/api/recent-sessions?q=br', '/api/recent-sessions?q=bracket']);
    assert.equal(pending[0].init.signal.aborted, true);
    assert.equal(pending[1].init.signal.aborted, false);
    pending[1].d.resolve(jsonResponse({ sessions: [{ process_id: 'new' }] }));
    pending[0].d.resolve(jsonResponse([{ process_id: 'old' }]));
    assert.deepEqual(await second, [{ process_id: 'new' }]);
    assert.equal(await first, null);

    // A superseded request that fails by abort is not reported either.
    const third = search.executeSearch('x');
    search.executeSearch('xy');
    await new Promise((r) => setImmediate(r));
    pending[2].d.reject(abortError());
    assert.equal(await third, null);
    assert.equal(errors.records.length, 0);
  });

  test('a failed search is reported with its status', async () => {
    const { search, errors } = load({ fetch: async () => new Response('boom', { status: 503 }) });
    assert.equal(await search.executeSearch('q'), null);
    assert.equal(errors.records.length, 1);
    assert.equal(errors.records[0].err, 'Recent sessions search failed (HTTP 503)');
    assert.equal(errors.records[0].ctx.status, 503);
  });
});

describe('duplicate-upload check', () => {
  test('file names that qualify', () => {
    const { search } = load();
    const cases = [
      ['part.STEP', true], ['part.stp', true], ['flag.Svg', true], ['plate.DXF', true], ['kit.zip', true],
      ['part.igs', false], ['part.step.bak', false], ['step', false], ['', false], [null, false],
    ];
    for (const [name, want] of cases) { assert.equal(search.isSupportedDuplicateCheckFilename(name), want, String(name)); }
  });

  test('the file hash is searched; the first session is the match; other files are not checked', async () => {
    const urls = [];
    const fetch = async (url) => {
      urls.push(url);
      return jsonResponse({ sessions: [{ process_id: 'p 1', last_accessed_label: '2h ago' }, { process_id: 'p2' }] });
    };
    const { search } = load({ fetch });
    const hex = await search.computeFileSHA256Hex(new Blob(['abc']));
    assert.equal(hex, 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');

    const file = new File(['abc'], 'part.STEP');
    const match = await search.checkDuplicateUploadFile(file);
    assert.equal(match.process_id, 'p 1');
    assert.deepEqual(urls, ['/api/recent-sessions?q=' + hex]);
    assert.equal(await search.checkDuplicateUploadFile(new File(['abc'], 'part.igs')), null);
    assert.equal(urls.length, 1);
  });

  test('a newer check or a dismissal wins over an older check in flight', async () => {
    const pending = [];
    const fetch = (url, init) => { const d = deferred(); pending.push({ init, d }); return d.promise; };
    const { search } = load({ fetch });
    const older = search.checkDuplicateUploadFile(new File(['one'], 'a.dxf'));
    const newer = search.checkDuplicateUploadFile(new File(['two'], 'b.dxf'));
    while (pending.length < 1) { await new Promise((r) => setImmediate(r)); }
    pending[0].d.resolve(jsonResponse([{ process_id: 'new' }]));
    assert.equal((await newer).process_id, 'new');
    assert.equal(await older, null);
    assert.equal(pending.length, 1, 'the superseded check never asked the server');

    const dismissed = search.checkDuplicateUploadFile(new File(['three'], 'c.svg'));
    while (pending.length < 2) { await new Promise((r) => setImmediate(r)); }
    search.dismissDuplicateFilePrompt();
    assert.equal(pending[1].init.signal.aborted, true);
    pending[1].d.resolve(jsonResponse([{ process_id: 'late' }]));
    assert.equal(await dismissed, null);
  });
});
