// Debian's Chromium driven by playwright-core: headless, a fresh profile per
// launch, nothing that talks to the network on its own.
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const ARGS = [
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export async function launchBrowser() {
  const profile = await mkdtemp(path.join(tmpdir(), 'ferrows-ui-'));
  const args = [...ARGS];
  // Chromium's sandbox cannot run as root.
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  // launchPersistentContext passes the fresh directory as --user-data-dir.
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args,
    viewport: { width: 1280, height: 900 },
    permissions: ['clipboard-read', 'clipboard-write'],
  });
  // Every wait (waitFor, waitForFunction, clicks, fills) waits for its event
  // up to this long: on a busy machine a page step can take tens of seconds,
  // and the CTest entry's own limit stops a test that truly hangs.
  context.setDefaultTimeout(120_000);
  return {
    context,
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}
