// Waiting on the page, never on the clock of the machine that runs it.

const held = new WeakSet();

// Puts the page's timers in the test's hands: from here on they fire only
// when the test moves the page's clock (`page.clock.runFor(ms)`), so a check
// of a delay (a save 400 ms after the last edit, one request for a burst of
// typing, nothing sent after it) says the same on a busy machine as on an
// idle one. `page.clock.resume()` lets the page's time run again; the
// clock is the context's, so its other pages are held too.
export async function holdClock(page) {
  const context = page.context();
  if (!held.has(context)) {
    await page.clock.install();
    held.add(context);
  }
  // The page's clock runs on while the test reads it: pause a little ahead
  // of the time read, further ahead each time the pause came too late.
  for (let ahead = 50; ; ahead *= 4) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + ahead);
      return;
    } catch (err) {
      if (!/to the past/.test(String(err && err.message)) || ahead > 60000) { throw err; }
    }
  }
}

// Resolves once the page has run the tasks queued so far and drawn a frame
// after them (not while its clock is held: its timers wait for the test).
export function settled(page) {
  return page.evaluate(() => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0))));
}
