import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { LANGUAGES, TABLES, matchLanguage, message, resolveLanguage, type Language } from "../src/i18n";
import { en } from "../src/i18n/en";
import { zhTW } from "../src/i18n/zh-TW";

const placeholders = (s: string) => [...s.matchAll(/\{\d+\}/g)].map((m) => m[0]).sort();

describe("message tables", () => {
  it("zh-TW and en have the same keys", () => {
    assert.deepEqual(Object.keys(en).sort(), Object.keys(zhTW).sort());
  });

  it("every table holds only known keys, with the placeholders of zh-TW", () => {
    for (const lang of LANGUAGES) {
      for (const [key, text] of Object.entries(TABLES[lang])) {
        assert.ok(key in zhTW, `${lang}: unknown key ${key}`);
        assert.ok(typeof text === "string" && text.length > 0, `${lang}: empty ${key}`);
        assert.deepEqual(placeholders(text), placeholders(zhTW[key as keyof typeof zhTW]), `${lang}: ${key}`);
      }
    }
  });
});

describe("choosing the language", () => {
  const cases: [string, string[], Language][] = [
    ["ja", ["en-US"], "ja"],
    ["system", ["ko-KR", "en"], "ko"],
    ["system", ["zh-HK"], "zh-TW"],
    ["system", ["zh-Hant-TW"], "zh-TW"],
    ["system", ["zh-Hans"], "zh-CN"],
    ["system", ["zh"], "zh-CN"],
    ["system", ["fr-FR", "en-GB"], "en"],
    ["system", ["fr-FR", "de"], "zh-TW"],
    ["system", [], "zh-TW"],
    ["", ["ja_JP"], "ja"], // an empty stored language follows the system too
    ["klingon", ["en"], "en"],
  ];
  for (const [setting, system, want] of cases) {
    it(`${JSON.stringify(setting)} with ${JSON.stringify(system)} -> ${want}`, () =>
      assert.equal(resolveLanguage(setting, system), want));
  }
  it("matches tags loosely but not other languages", () => {
    assert.equal(matchLanguage("EN_us"), "en");
    assert.equal(matchLanguage("eng"), null);
    assert.equal(matchLanguage(""), null);
  });
});

describe("message lookup", () => {
  it("fills placeholders", () => {
    assert.equal(message("en", "play.step.sync", 3, 9), "Syncing files 3/9");
    assert.equal(message("zh-TW", "rail.online", 12), "12 人在線");
  });

  it("falls back through en and then zh-TW for a missing key", () => {
    const saved = TABLES.ja["play.stop"];
    const savedEn = TABLES.en["play.stop"];
    try {
      delete TABLES.ja["play.stop"];
      assert.equal(message("ja", "play.stop"), "Stop");
      delete TABLES.en["play.stop"];
      assert.equal(message("ja", "play.stop"), "停止");
    } finally {
      TABLES.ja["play.stop"] = saved;
      TABLES.en["play.stop"] = savedEn;
    }
  });

  it("zh-CN falls back to zh-TW, not English", () => {
    const saved = TABLES["zh-CN"]["play.running"];
    try {
      delete TABLES["zh-CN"]["play.running"];
      assert.equal(message("zh-CN", "play.running"), "遊戲中");
    } finally {
      TABLES["zh-CN"]["play.running"] = saved;
    }
  });
});
