import { useEffect, useState } from "preact/hooks";

// The page's security policy admits pictures from https:, data: and blob: only. A file store
// reached over plain http (a local mirror) is read with fetch, which the policy allows, and
// shown from a blob: URL. One blob per address for the life of the page.
const blobs = new Map<string, Promise<string>>();

function viaBlob(url: string): Promise<string> {
  let p = blobs.get(url);
  if (!p) {
    p = fetch(url)
      .then((r) => {
        if (!r.ok) throw new Error(`status ${r.status}`);
        return r.blob();
      })
      .then((b) => URL.createObjectURL(b));
    p.catch(() => blobs.delete(url));
    blobs.set(url, p);
  }
  return p;
}

function useImageSource(src: string): [string, boolean] {
  const plain = !src.startsWith("http:");
  const [resolved, setResolved] = useState<{ src: string; url: string | null; failed: boolean }>({
    src,
    url: plain ? src : null,
    failed: false,
  });
  useEffect(() => {
    if (plain) {
      setResolved({ src, url: src, failed: false });
      return;
    }
    let live = true;
    setResolved({ src, url: null, failed: false });
    viaBlob(src).then(
      (url) => live && setResolved({ src, url, failed: false }),
      () => live && setResolved({ src, url: null, failed: true }),
    );
    return () => {
      live = false;
    };
  }, [src]);
  if (resolved.src !== src) return [plain ? src : "", false];
  return [resolved.url ?? "", resolved.failed];
}

// A picture that falls back to a neutral tile with the name's initial when it cannot load.
export function Picture(props: { src: string | null | undefined; name: string; class: string; alt?: string }) {
  const [broken, setBroken] = useState<string | null>(null);
  const [src, failed] = useImageSource(props.src ?? "");
  if (!src || failed || broken === src) {
    const initial = [...props.name.trim()][0]?.toUpperCase() ?? "?";
    return (
      <div class={`${props.class} fallback`} role="img" aria-label={props.alt ?? props.name}>
        <span aria-hidden="true">{initial}</span>
      </div>
    );
  }
  return <img class={props.class} src={src} alt={props.alt ?? props.name} onError={() => setBroken(src)} />;
}

export function ProgressBar(props: { fraction: number | null; label: string }) {
  const indeterminate = props.fraction === null;
  return (
    <div
      class={indeterminate ? "bar indeterminate" : "bar"}
      role="progressbar"
      aria-label={props.label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={indeterminate ? undefined : Math.round((props.fraction ?? 0) * 100)}
    >
      <progress max={1} value={indeterminate ? undefined : (props.fraction ?? 0)} aria-hidden="true" />
    </div>
  );
}

export function formatSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return "—";
  const units = ["B", "KB", "MB", "GB"];
  let v = bytes;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v >= 10 || i === 0 ? Math.round(v) : v.toFixed(1)} ${units[i]}`;
}
