import { useEffect, useRef, useState } from "preact/hooks";
import type { Failure } from "../display";
import { t } from "../model";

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

// A bar of a known share (`fraction`, 0..1) or of an unknown amount (null). A moving bar shows
// that work goes on even while its share stands still.
export function ProgressBar(props: { fraction: number | null; label: string; moving?: boolean }) {
  const indeterminate = props.fraction === null;
  const classes = ["bar", indeterminate && "indeterminate", props.moving && "moving"].filter(Boolean).join(" ");
  return (
    <div
      class={classes}
      role="progressbar"
      aria-label={props.label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={indeterminate ? undefined : Math.round((props.fraction ?? 0) * 100)}
    >
      {/* Keyed: a bar that loses its share is a new element, not one that keeps the old value. */}
      <progress
        key={indeterminate ? "unknown" : "known"}
        max={1}
        value={indeterminate ? undefined : (props.fraction ?? 0)}
        aria-hidden="true"
      />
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

export function CrossGlyph() {
  return (
    <svg viewBox="0 0 24 24" aria-hidden="true" class="glyph">
      <path d="m6.4 5 5.6 5.6L17.6 5 19 6.4 13.4 12l5.6 5.6-1.4 1.4-5.6-5.6L6.4 19 5 17.6l5.6-5.6L5 6.4z" />
    </svg>
  );
}

// A failure as the player reads it: what failed, what to do, Retry, and the command's own text
// behind "Details", shown whole (wrapped, selectable) when asked for. A retry that answers a
// promise shows that it is under way until the promise settles.
export function FailureBanner(props: {
  id?: string;
  failure: Failure;
  onRetry?: () => unknown;
  retryId?: string;
  onDismiss?: () => void;
  class?: string;
}) {
  const { failure } = props;
  // Open for one text: a new failure starts closed again.
  const [openFor, setOpenFor] = useState<string | null>(null);
  const open = openFor === failure.detail;
  const setOpen = (value: boolean) => setOpenFor(value ? failure.detail : null);
  const [retrying, setRetrying] = useState(false);
  const shown = useRef(true);
  useEffect(
    () => () => {
      shown.current = false;
    },
    [],
  );
  const retry = () => {
    const under = props.onRetry?.();
    if (!(under instanceof Promise)) return;
    setRetrying(true);
    void under.catch(() => {}).finally(() => shown.current && setRetrying(false));
  };
  return (
    <div class={`failure ${props.class ?? ""}`} role="alert" id={props.id}>
      <div class="failure-head">
        <div class="failure-text">
          <strong class="failure-title">{failure.title}</strong>
          <span class="failure-hint">{failure.hint}</span>
        </div>
        <div class="failure-actions">
          <button type="button" class="btn failure-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
            {open ? t("failure.hideDetails") : t("failure.details")}
          </button>
          {props.onRetry && (
            <button
              type="button"
              class="btn accent retry"
              id={props.retryId}
              disabled={retrying}
              aria-busy={retrying}
              onClick={retry}
            >
              {retrying ? t("common.retrying") : t("common.retry")}
            </button>
          )}
          {props.onDismiss && (
            <button type="button" class="btn icon" aria-label={t("common.dismiss")} title={t("common.dismiss")} onClick={props.onDismiss}>
              <CrossGlyph />
            </button>
          )}
        </div>
      </div>
      {open && <p class="failure-detail">{failure.detail}</p>}
    </div>
  );
}
