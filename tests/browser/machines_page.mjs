// Shared by the shop dialog browser tests: the session page of a fixture
// tube (with the machine profiles dialog open), a log of what the page
// sends, and answers to its prompts.
// The fixture sessions carry no model: the viewer's one CAD request answers 404.
const ignoredRequests = [/\/favicon\.ico$/, /\/cad$/];

// Every request the page sends, with its time, and every problem it shows;
// a test pushes onto `expected` the failing answers a step provokes on
// purpose ({ status, path }).
export function watch(page) {
  const requests = [];
  const problems = [];
  const expected = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    requests.push({ method: r.method(), path: u.pathname, body: r.postData(), at: Date.now() });
  });
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    const url = msg.location()?.url ?? '';
    // A refused request is reported by its answer below.
    if (ignoredRequests.some((re) => re.test(url)) || /CAD model bytes not found|status of (400|404|409)/.test(msg.text())) return;
    problems.push(`console: ${msg.text()} (${url})`);
  });
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('response', (res) => {
    const p = new URL(res.url()).pathname;
    if (res.status() >= 400 && !ignoredRequests.some((re) => re.test(res.url())) &&
        !expected.some((e) => e.status === res.status() && e.path === p)) {
      problems.push(`status ${res.status()}: ${res.request().method()} ${p}`);
    }
  });
  const sent = (method, re) => requests.filter((r) => r.method === method && re.test(r.path));
  return { requests, problems, expected, sent };
}

export const text = (page, sel) => page.locator(sel).evaluate((el) => el.textContent.trim());

export async function getJSON(base, p) {
  return (await fetch(`${base}${p}`, { headers: { Accept: 'application/json' } })).json();
}

// Opens the session page and waits for its controls.
export async function openSessionPage(base, context, session) {
  const page = await context.newPage();
  const w = watch(page);
  await page.goto(`${base}/process/${session}`, { waitUntil: 'load', timeout: 90000 });
  await page.waitForSelector('#session-machine-select', { timeout: 15000 });
  return { page, w };
}

// Opens the session page and the dialog from the toolbar, and waits for the
// first profile to be shown.
export async function openDialog(base, context, session) {
  const { page, w } = await openSessionPage(base, context, session);
  await page.getByRole('button', { name: 'Machines', exact: true }).click();
  await page.locator('#machines-modal-overlay').waitFor({ state: 'visible' });
  await page.waitForFunction(() => document.querySelectorAll('#modal-machines-list .machine-list-item').length > 0 &&
    document.getElementById('machine-edit-name').value !== '', null, { timeout: 15000 });
  return { page, w };
}

// Answers the page's next prompt or confirmation: true accepts, false
// dismisses, a text is typed into a prompt. Resolves to what was asked.
export function answerNext(page, answer) {
  return new Promise((resolve) => {
    page.once('dialog', async (d) => {
      const seen = { type: d.type(), message: d.message(), defaultValue: d.defaultValue() };
      if (answer === false) await d.dismiss(); else await d.accept(answer === true ? undefined : answer);
      resolve(seen);
    });
  });
}

// Clones the built-in SimCNC profile under `name` and selects the copy;
// resolves to the copy the application made.
export async function cloneSimCNC(page, name) {
  await page.locator('#modal-machines-list [data-machine-id="mach_simcnc_default"]').click();
  await page.waitForFunction(() => document.getElementById('machine-edit-name').value === 'SimCNC 3.5');
  const named = answerNext(page, name);
  const made = page.waitForResponse((r) => /\/duplicate$/.test(new URL(r.url()).pathname));
  await page.click('#btn-clone-machine');
  await named;
  const copy = await (await made).json();
  await page.waitForFunction((n) => document.getElementById('machine-edit-name').value === n, name);
  return copy;
}

// The save of machine `id` that `act` brings about, and its advanced
// settings. The dialog's earlier saves end first: on a busy machine a save
// of an earlier edit (or of the field's blur) may still be due or in
// flight, and would be taken for this one. `want` picks among the saves
// that follow (a save in flight is followed by another of the newer form).
export async function saveOf(page, id, act, want = () => true) {
  await page.evaluate(() => window.Spindrake.actions.call('flushPendingAutoSave'));
  const isSave = (r) => r.method() === 'PUT' && new URL(r.url()).pathname === `/machines/${id}` &&
    want(JSON.parse(r.postData()).advanced);
  const sent = page.waitForRequest(isSave);
  await act();
  return JSON.parse((await sent).postData()).advanced;
}
