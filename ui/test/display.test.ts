import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  categoryText,
  describeFailure,
  failureKind,
  formatDate as format,
  progressDetail,
  progressLabel,
  type FailureKind,
} from "../src/display";
import { LANGUAGES, TABLES } from "../src/i18n";
import { zhTW } from "../src/i18n/zh-TW";
import type { PlayState } from "../src/play";

const busy = (step: string, stage: string, current: number, total: number, detail: string): PlayState =>
  ({ kind: "busy", step, stage, current, total, detail }) as PlayState;

describe("every language has every text", () => {
  it("each table holds every key of zh-TW", () => {
    for (const lang of LANGUAGES) {
      const missing = Object.keys(zhTW).filter((k) => !(k in TABLES[lang]));
      assert.deepEqual(missing, [], lang);
    }
  });
});

describe("failures", () => {
  // The commands' own texts, as the player may meet them.
  const kinds: [string, FailureKind][] = [
    ["error sending request for url (http://127.0.0.1:9/api/groups)", "unreachable"],
    ["MS token exchange failed: error sending request for url (https://login.live.com/oauth20_token.srf)", "unreachable"],
    ["error decoding response body", "badAnswer"],
    ["Failed to parse MS tokens: error decoding response body", "badAnswer"],
    ["error following redirect for url (http://a/b)", "badAnswer"],
    ["HTTP 503 Service Unavailable", "badAnswer"],
    ["builder error", "badAddress"],
    ["builder error for url (ftp://example.org/groups)", "badAddress"],
    ["SHA-256 mismatch for mods/a.jar: expected 00, got 11", "mismatch"],
    ["Java archive checksum mismatch: expected 00, got 11", "mismatch"],
    ["Auth window closed by user", "cancelled"],
    ["No space left on device (os error 28)", "storage"],
    ["Permission denied (os error 13)", "storage"],
    ["Invalid file path (path traversal): ../x", "other"],
    ["This Microsoft account does not have an Xbox account", "other"],
  ];
  for (const [text, kind] of kinds) it(`${text} -> ${kind}`, () => assert.equal(failureKind(text), kind));

  it("says what failed and what to do in the player's language, keeping the command's text whole", () => {
    const text = "error decoding response body";
    assert.deepEqual(describeFailure("en", "sync", text), {
      title: "File sync failed",
      hint: "The content service's answer could not be read. Check its address in Settings, then retry.",
      detail: text,
    });
    const signIn = describeFailure("zh-TW", "signIn", "Failed to parse MS tokens: error decoding response body");
    assert.equal(signIn.title, "登入失敗");
    assert.equal(signIn.hint, zhTW["hint.signIn.badAnswer"]);
    assert.equal(signIn.detail, "Failed to parse MS tokens: error decoding response body");
    // The road's account step is the sign-in.
    assert.equal(describeFailure("ja", "account", "Auth window closed by user").hint, TABLES.ja["hint.signIn.cancelled"]);
  });

  it("points at the service that failed", () => {
    const sending = "error sending request for url (http://x/y)";
    assert.equal(describeFailure("en", "catalogue", sending).hint, TABLES.en["hint.content.unreachable"]);
    assert.equal(describeFailure("en", "install", sending).hint, TABLES.en["hint.download.unreachable"]);
    assert.equal(describeFailure("en", "java", "HTTP 502 Bad Gateway").hint, TABLES.en["hint.download.badAnswer"]);
    assert.equal(describeFailure("en", "launch", sending).hint, TABLES.en["hint.other"]);
    // The launcher's update comes from its download address, not from the content service.
    assert.equal(describeFailure("en", "update", "HTTP 404 Not Found").hint, TABLES.en["hint.download.badAnswer"]);
    assert.equal(describeFailure("en", "catalogue", "builder error").hint, TABLES.en["hint.badAddress"]);
    assert.equal(describeFailure("ko", "sync", "SHA-256 mismatch for a: expected 0, got 1").hint, TABLES.ko["hint.mismatch"]);
    assert.equal(describeFailure("en", "catalogue", sending).title, "The game list could not be loaded");
  });
});

describe("progress", () => {
  it("shows no count before its total is known", () => {
    assert.equal(progressLabel("en", busy("sync", "sync", 0, 0, "")), "Checking files…");
    assert.equal(progressLabel("en", busy("sync", "sync", 3, 9, "mods/a.jar")), "Syncing files 3/9");
    assert.equal(progressLabel("zh-CN", busy("install", "libraries", 0, 0, "")), TABLES["zh-CN"]["play.step.librariesStart"]);
    assert.equal(progressLabel("en", busy("install", "assets", 4, 40, "4/40")), "Downloading assets 4/40");
    // The asset index comes first: its 0 of 1 counts no assets.
    assert.equal(progressLabel("en", busy("install", "assets", 0, 1, "downloading_index")), "Preparing assets…");
    assert.equal(progressLabel("en", busy("install", "fabric", 0, 3, "fetching_profile")), "Installing Fabric…");
    assert.equal(progressLabel("en", busy("java", "java", 0, 100, "querying_api")), "Preparing Java…");
    assert.equal(progressLabel("en", { kind: "idle" }), "");
  });

  it("shows the commands' step words as texts in every language, never as codes", () => {
    const words = [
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
    ];
    for (const lang of LANGUAGES) {
      for (const word of words) {
        const shown = progressDetail(lang, busy("install", "client", 1, 3, word));
        assert.ok(shown && shown !== word && !shown.includes("_"), `${lang} ${word}: ${shown}`);
      }
    }
    assert.equal(progressDetail("en", busy("install", "client", 2, 3, "downloading_client")), "Downloading the game client");
  });

  it("keeps file names and sizes, and drops bare counts and unknown codes", () => {
    assert.equal(progressDetail("en", busy("sync", "sync", 1, 2, "mods/a.jar")), "mods/a.jar");
    assert.equal(
      progressDetail("en", busy("install", "fabric", 2, 9, "net/fabricmc/x/1.0/x-1.0.jar")),
      "net/fabricmc/x/1.0/x-1.0.jar",
    );
    assert.equal(progressDetail("en", busy("java", "java", 45, 100, "12.5 / 40.0 MB")), "12.5 / 40.0 MB");
    assert.equal(progressDetail("en", busy("install", "libraries", 3, 40, "3/40")), null);
    assert.equal(progressDetail("en", busy("install", "client", 0, 3, "some_new_step")), null);
    assert.equal(progressDetail("en", busy("sync", "sync", 0, 0, "")), null);
  });
});

describe("dates", () => {
  // Locale data differs in its kind of space (some use a narrow no-break space before AM).
  const formatDate = (...args: Parameters<typeof format>) => format(...args).replace(/\s/g, " ");
  it("formats the service's times in the player's language", () => {
    const time = "2026-12-10T08:00:00Z";
    assert.equal(formatDate("en", time, "UTC"), "Dec 10, 2026, 8:00 AM");
    assert.equal(formatDate("ja", time, "UTC"), "2026/12/10 8:00");
    assert.equal(formatDate("zh-TW", time, "Asia/Taipei"), "2026年12月10日 下午4:00");
    assert.equal(formatDate("ko", time, "UTC"), "2026. 12. 10. AM 8:00");
    assert.equal(formatDate("zh-CN", time, "UTC"), "2026年12月10日 08:00");
  });

  it("keeps a date alone on its calendar day, and shows what is no date as written", () => {
    assert.equal(formatDate("en", "2026-12-01", "Pacific/Honolulu"), "Dec 1, 2026");
    assert.equal(formatDate("zh-TW", "2026-12-01"), "2026年12月1日");
    assert.equal(formatDate("en", "next Tuesday"), "next Tuesday");
    assert.equal(formatDate("en", "2026-13-45T99:00:00Z"), "2026-13-45T99:00:00Z");
    assert.equal(formatDate("en", ""), "");
    assert.equal(formatDate("en", null), "");
  });
});

describe("news categories", () => {
  it("known categories in every language, others as written", () => {
    for (const lang of LANGUAGES) {
      for (const c of ["update", "event", "news", "maintenance", "notice"]) {
        const shown = categoryText(lang, c);
        assert.ok(shown && shown !== c, `${lang} ${c}`);
      }
    }
    assert.equal(categoryText("en", "Update"), "Update");
    assert.equal(categoryText("ja", " update "), "アップデート");
    assert.equal(categoryText("en", "Community Night"), "Community Night");
    assert.equal(categoryText("en", null), "");
  });
});
