// What the player reads for the native side's raw values: failures (what failed, what to do,
// and the command's own text as the detail), progress, dates and news categories. Plain
// functions of the language, so they are tested without a page.
import { message, type Language, type MessageKey } from "./i18n";
import type { PlayState, Step } from "./play";

// ---- failures ----

// Where a failure happened: a content load, the sign-in, the launcher update or a step of the
// play road.
export type FailureContext = "catalogue" | "modes" | "versions" | "news" | "signIn" | "update" | Step;

// What kind of failure the command's text describes, as far as the player can act on it.
export type FailureKind = "unreachable" | "badAddress" | "badAnswer" | "mismatch" | "cancelled" | "storage" | "other";

export interface Failure {
  title: string; // what failed
  hint: string; // what to do
  detail: string; // the command's text, unchanged
}

export function failureKind(text: string): FailureKind {
  if (/error sending request|connection refused|could not resolve|timed out/i.test(text)) return "unreachable";
  if (/\bbuilder error\b/.test(text)) return "badAddress";
  if (/mismatch/i.test(text)) return "mismatch";
  if (/Auth window closed/.test(text)) return "cancelled";
  if (/error decoding response body|error following redirect|\bHTTP [45]\d\d\b|Failed to parse/i.test(text)) return "badAnswer";
  if (/No space left|Permission denied|Read-only file system|Disk quota/i.test(text)) return "storage";
  return "other";
}

// The service behind each context: whose answer failed.
function serviceOf(context: FailureContext): "content" | "signIn" | "download" | "local" {
  switch (context) {
    case "signIn":
    case "account":
      return "signIn";
    case "java":
    case "install":
    case "update":  // the launcher's own download, from the address its version names
      return "download";
    case "record":
    case "launch":
      return "local";
    default:
      return "content";
  }
}

function titleKey(context: FailureContext): MessageKey | null {
  switch (context) {
    case "catalogue":
      return "failure.catalogue";
    case "modes":
      return "failure.modes";
    case "versions":
      return "failure.versions";
    case "news":
      return "failure.news";
    case "signIn":
    case "account":
      return "failure.signIn";
    case "update":
      return "failure.update";
    default:
      return null;
  }
}

function hintKey(context: FailureContext, kind: FailureKind): MessageKey {
  const service = serviceOf(context);
  switch (kind) {
    case "unreachable":
    case "badAnswer":
      if (service === "local") return "hint.other";
      return `hint.${service}.${kind}` as MessageKey;
    case "cancelled":
      return service === "signIn" ? "hint.signIn.cancelled" : "hint.other";
    case "badAddress":
      return service === "content" ? "hint.badAddress" : "hint.other";
    case "mismatch":
      return "hint.mismatch";
    case "storage":
      return "hint.storage";
    default:
      return "hint.other";
  }
}

export function describeFailure(lang: Language, context: FailureContext, text: string): Failure {
  const key = titleKey(context);
  const title = key
    ? message(lang, key)
    : message(lang, "play.failed", message(lang, `play.stepName.${context}` as MessageKey));
  return { title, hint: message(lang, hintKey(context, failureKind(text))), detail: text };
}

// ---- progress ----

// The progress label: the step in words, with a count of its files only once their total is
// known (the asset index's own download is no count of the assets).
export function progressLabel(lang: Language, s: PlayState): string {
  if (s.kind !== "busy") return "";
  const counted = (key: "libraries" | "assets" | "sync") =>
    s.total > 0 && s.detail !== "downloading_index"
      ? message(lang, `play.step.${key}`, s.current, s.total)
      : message(lang, `play.step.${key}Start`);
  switch (s.step) {
    case "install":
    case "java":
      if (s.stage === "libraries" || s.stage === "assets") return counted(s.stage);
      if (s.stage === "client" || s.stage === "forge" || s.stage === "fabric") return message(lang, `play.step.${s.stage}`);
      return message(lang, "play.step.java");
    case "sync":
      return counted("sync");
    default:
      return message(lang, `play.step.${s.step}` as MessageKey);
  }
}

const STEP_WORDS = new Set([
  "fetching_manifest",
  "downloading_profile",
  "downloading_client",
  "ready",
  "done",
  "downloading_index",
  "downloading_installer",
  "extracting",
  "downloading_libraries",
  "installed",
  "fetching_profile",
  "querying_api",
]);

// The line under the label: a step word in the player's language, a file's path or a size as
// the command sent it; nothing for a bare count (the label has it) or an unknown step word.
export function progressDetail(lang: Language, s: PlayState): string | null {
  if (s.kind !== "busy") return null;
  const d = s.detail.trim();
  if (!d) return null;
  if (STEP_WORDS.has(d)) return message(lang, `detail.${d}` as MessageKey);
  if (/^\d+\/\d+$/.test(d)) return null;
  if (/^[a-z]+(_[a-z]+)*$/.test(d)) return null;
  return d;
}

// ---- dates ----

// A date or time from the content service, in the player's language and time zone; a date
// alone stays that calendar day. A text that is no date is shown as written.
export function formatDate(lang: Language, text: string | null | undefined, timeZone?: string): string {
  const raw = (text ?? "").trim();
  if (!raw) return "";
  const day = /^(\d{4})-(\d{2})-(\d{2})$/.exec(raw);
  try {
    if (day) {
      const d = new Date(Date.UTC(Number(day[1]), Number(day[2]) - 1, Number(day[3])));
      if (Number.isNaN(d.getTime())) return raw;
      return new Intl.DateTimeFormat(lang, { dateStyle: "medium", timeZone: "UTC" }).format(d);
    }
    if (!/^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}/.test(raw)) return raw;
    const d = new Date(raw.replace(" ", "T"));
    if (Number.isNaN(d.getTime())) return raw;
    return new Intl.DateTimeFormat(lang, { dateStyle: "medium", timeStyle: "short", timeZone }).format(d);
  } catch {
    return raw;
  }
}

// ---- news categories ----

const CATEGORIES = new Set(["update", "event", "news", "maintenance", "notice"]);

// A known category in the player's language; any other as the service wrote it.
export function categoryText(lang: Language, category: string | null | undefined): string {
  const raw = (category ?? "").trim();
  const known = raw.toLowerCase();
  if (CATEGORIES.has(known)) return message(lang, `news.category.${known}` as MessageKey);
  return raw;
}
