// The processes of this machine as /proc shows them, for the tests and
// scripts/demo to find those they started.
import { readdirSync, readFileSync } from 'node:fs';

const NUL = Buffer.from([0]);

// The pids whose /proc/PID/`file` ("cmdline" or "environ": NUL-separated
// strings, with a NUL put before the first) holds `text`. A process that
// ends meanwhile, or whose file may not be read, is passed over.
export function processesWith(file, text) {
  const wanted = Buffer.from(text);
  const found = [];
  for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    let content;
    try { content = readFileSync(`/proc/${pid}/${file}`); } catch { continue; }
    if (Buffer.concat([NUL, content]).includes(wanted)) found.push(Number(pid));
  }
  return found;
}
