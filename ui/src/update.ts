// Which published launcher version is newer, and which download fits this machine.
import type { PlatformDownload } from "./bridge";

function parts(v: string): number[] {
  return v
    .trim()
    .replace(/^v/i, "")
    .split(/[.+-]/)
    .map((p) => Number.parseInt(p, 10))
    .map((n) => (Number.isFinite(n) ? n : 0));
}

// The service publishes a number (2, 2.1); the program knows its own as "2.1.0".
export function isNewer(published: number, current: string): boolean {
  if (!Number.isFinite(published)) return false;
  const a = parts(String(published));
  const b = parts(current);
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    const x = a[i] ?? 0;
    const y = b[i] ?? 0;
    if (x !== y) return x > y;
  }
  return false;
}

// The download for this machine: the Windows build where paths use "\", else the Linux one.
export function pickPlatform(platforms: PlatformDownload[], pathSeparator: string): PlatformDownload | null {
  const want = pathSeparator === "\\" ? /win/i : /linux/i;
  return platforms.find((p) => want.test(p.platform) && p.download_url !== "") ?? null;
}
