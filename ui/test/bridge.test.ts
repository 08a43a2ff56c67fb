import assert from "node:assert/strict";
import { afterEach, describe, it } from "node:test";
import { api, invoke, listen, useHost, type Host } from "../src/bridge";
import { isNewer, pickPlatform } from "../src/update";

class FakeHost implements Host {
  sent: [string, unknown][] = [];
  handlers = new Map<string, (p: unknown) => void>();
  constructor(private answer: (name: string, args: unknown) => Promise<unknown>) {}
  invoke(name: string, args?: Record<string, unknown>) {
    this.sent.push([name, args]);
    return this.answer(name, args);
  }
  listen(name: string, handler: (p: unknown) => void) {
    this.handlers.set(name, handler);
    return () => this.handlers.delete(name);
  }
}

afterEach(() => useHost(null));

describe("the bridge", () => {
  it("sends the command's camelCase arguments and hands back the value", async () => {
    const host = new FakeHost(async () => [{ id: 1, name: "Survival", image: "" }]);
    useHost(host);
    const modes = await api.launchModes("http://127.0.0.1:1", "sky", "en", "");
    assert.equal(modes[0].name, "Survival");
    assert.deepEqual(host.sent, [
      ["fetch_launch_modes", { apiBase: "http://127.0.0.1:1", gameId: "sky", lang: "en", r2PublicUrl: "" }],
    ]);
  });

  it("rejects with the bare error text, however the host wraps it", async () => {
    for (const thrown of ["builder error", new Error("builder error"), { message: "builder error" }]) {
      useHost(new FakeHost(() => Promise.reject(thrown)));
      await assert.rejects(invoke("fetch_games", { apiBase: "", lang: "en", r2PublicUrl: "" }), (e) => e === "builder error");
    }
  });

  it("without a native side, a call fails with a readable text", async () => {
    await assert.rejects(invoke("get_total_memory", {}), (e) => typeof e === "string" && e.includes("bridge"));
  });

  it("passes event payloads to the listener and can stop listening", () => {
    const host = new FakeHost(async () => null);
    useHost(host);
    const got: number[] = [];
    const stop = listen("sync-progress", (p) => got.push(p.current));
    host.handlers.get("sync-progress")!({ game_id: "g", current: 2, total: 5, file_path: "a" });
    stop();
    assert.deepEqual(got, [2]);
    assert.ok(!host.handlers.has("sync-progress"));
  });

  it("is typed per command", () => {
    // Checked by tsc: these lines must not compile.
    const never = () => {
      // @ts-expect-error tagId is a number
      void invoke("fetch_versions", { apiBase: "", tagId: "3" });
      // @ts-expect-error a missing argument
      void invoke("sync_files", { apiBase: "", gameId: "", versionId: "" });
      // @ts-expect-error an unknown command
      void invoke("fetch_everything", {});
    };
    assert.equal(typeof never, "function");
  });
});

describe("launcher updates", () => {
  it("compares the published number with the program's version", () => {
    const cases: [number, string, boolean][] = [
      [2.2, "2.1.0", true],
      [3, "2.1.0", true],
      [2.1, "2.1.0", false],
      [2, "2.1.0", false],
      [2.1, "2.1.1", false],
      [Number.NaN, "2.1.0", false],
    ];
    for (const [published, current, want] of cases) assert.equal(isNewer(published, current), want, `${published} vs ${current}`);
  });

  it("picks this platform's download", () => {
    const p = (platform: string, download_url = "http://x/" + platform) => ({
      platform,
      download_url,
      r2_hash: "",
      signature: "",
      file_size: 1,
    });
    assert.equal(pickPlatform([p("windows-x86_64"), p("linux-x86_64")], "/")?.platform, "linux-x86_64");
    assert.equal(pickPlatform([p("windows-x86_64"), p("linux-x86_64")], "\\")?.platform, "windows-x86_64");
    assert.equal(pickPlatform([p("linux-x86_64", "")], "/"), null);
  });
});
