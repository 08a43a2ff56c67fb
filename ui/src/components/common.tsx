import { useState } from "preact/hooks";

// A picture that falls back to a neutral tile with the name's initial when it cannot load.
export function Picture(props: { src: string | null | undefined; name: string; class: string; alt?: string }) {
  const [broken, setBroken] = useState<string | null>(null);
  const src = props.src ?? "";
  if (!src || broken === src) {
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
