// Message tables and the choice of language. zh-TW is the document language and the last
// fallback; a key missing from a table falls back to the nearest complete one.
import { en } from "./en";
import { ja } from "./ja";
import { ko } from "./ko";
import { zhCN } from "./zh-CN";
import { zhTW, type MessageKey, type Messages } from "./zh-TW";

export type { MessageKey, Messages };
export type Language = "zh-TW" | "zh-CN" | "en" | "ja" | "ko";
export type LanguageSetting = Language | "system";

export const LANGUAGES: readonly Language[] = ["zh-TW", "zh-CN", "en", "ja", "ko"];
// Each language named in itself, so a reader can find their own.
export const LANGUAGE_NAMES: Record<Language, string> = {
  "zh-TW": "繁體中文",
  "zh-CN": "简体中文",
  en: "English",
  ja: "日本語",
  ko: "한국어",
};

export const TABLES: Record<Language, Partial<Messages>> = { "zh-TW": zhTW, "zh-CN": zhCN, en, ja, ko };

// One browser language tag to one of ours, or nothing.
export function matchLanguage(tag: string): Language | null {
  const t = tag.trim().toLowerCase().replace(/_/g, "-");
  if (!t) return null;
  const [primary, ...rest] = t.split("-");
  if (primary === "zh") {
    if (rest.includes("hant") || rest.some((p) => p === "tw" || p === "hk" || p === "mo")) return "zh-TW";
    return "zh-CN";
  }
  if (primary === "en") return "en";
  if (primary === "ja") return "ja";
  if (primary === "ko") return "ko";
  return null;
}

// The language to show: a stored choice when it is one of ours, else the web view's languages in
// order of preference, else zh-TW.
export function resolveLanguage(setting: string, systemLanguages: readonly string[]): Language {
  if ((LANGUAGES as readonly string[]).includes(setting)) return setting as Language;
  for (const tag of systemLanguages) {
    const lang = matchLanguage(tag);
    if (lang) return lang;
  }
  return "zh-TW";
}

// Where a key missing from a table is looked up next.
function chain(lang: Language): Language[] {
  switch (lang) {
    case "zh-TW":
      return ["zh-TW"];
    case "zh-CN":
      return ["zh-CN", "zh-TW"];
    case "en":
      return ["en", "zh-TW"];
    default:
      return [lang, "en", "zh-TW"];
  }
}

export function message(lang: Language, key: MessageKey, ...args: (string | number)[]): string {
  let text: string | undefined;
  for (const l of chain(lang)) {
    text = TABLES[l][key];
    if (text !== undefined) break;
  }
  const template = text ?? key;
  return template.replace(/\{(\d+)\}/g, (whole, i: string) => {
    const v = args[Number(i)];
    return v === undefined ? whole : String(v);
  });
}
