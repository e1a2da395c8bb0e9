// The whole-BOM export dialog's progress: the percentage, the counter and
// the status line of every state a job reports.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadScript, stubWindow } from './helpers.mjs';

test('progress of a batch export job', () => {
  const win = stubWindow();
  loadScript('js/shop-suite-common.js', win);
  const helpers = loadScript('js/batch-export.js', win);
  assert.equal(win.SpindrakeBatchExportHelpers, helpers);
  for (const name of ['openBatchExportModal', 'closeBatchExportModal', 'startBatchExport', 'downloadShopTravelerPDF']) {
    assert.equal(typeof win[name], 'function', name);
  }
  const cases = [
    [{ status: 'queued', total_profiles: 0, completed_profiles: 0 }, 0, '0 / 0 profiles', 'Queued for batch export...'],
    [{ status: 'running', total_profiles: 3, completed_profiles: 1, current_profile: 'round|od=50.8' }, 33,
      '1 / 3 profiles', 'Exporting round|od=50.8...'],
    [{ status: 'running', total_profiles: 3, completed_profiles: 2 }, 67, '2 / 3 profiles', 'Queued for batch export...'],
    [{ status: 'running', total_profiles: 2, completed_profiles: 5 }, 100, '5 / 2 profiles', 'Queued for batch export...'],
    [{ status: 'completed', total_profiles: 0, completed_profiles: 0 }, 100, '0 / 0 profiles', 'Batch export complete'],
    [{ status: 'failed', total_profiles: 4, completed_profiles: 1 }, 25, '1 / 4 profiles', 'Batch export failed'],
    [undefined, 0, '0 / 0 profiles', 'Queued for batch export...'],
  ];
  for (const [status, percent, counter, text] of cases) {
    assert.deepEqual(helpers.computeBatchExportProgress(status), { percent, counter, statusText: text },
      JSON.stringify(status));
  }
});
