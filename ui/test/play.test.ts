import assert from "node:assert/strict";
import { describe, it } from "node:test";
import type { Game, GameVersion } from "../src/bridge";
import {
  PlayRoad,
  Roads,
  gameFolderName,
  progressFraction,
  readMinecraftConfig,
  restoreRunning,
  type Player,
  type RoadEnv,
} from "../src/play";
import { FakeApi, flush } from "./fakes";

const game = (id: string, group_id = 7): Game => ({
  id,
  group_id,
  name: `Game ${id}`,
  description: "",
  cover_image_url: "",
  hero_image_url: "",
  status: "published",
  online_count: 3,
  is_online: true,
  requires_whitelist: false,
  social_links: null,
});

const version = (config: unknown, server_list: unknown = null): GameVersion => ({
  id: "42",
  game_id: "3",
  version: "1.0.0",
  release_notes: "",
  download_url: "",
  file_size: 0,
  checksum: "",
  is_latest: true,
  minecraft_config: config,
  server_list,
});

const player: Player = { uuid: "u-1", username: "Steve", access_token: "tok" };

function setup(overrides: Partial<RoadEnv> = {}) {
  const fake = new FakeApi();
  fake.on("ensureJava", () => "/jdk/bin/java").on("launchMinecraft", () => 4321);
  const recorded: unknown[] = [];
  const env: RoadEnv = {
    api: fake.api(),
    ensurePlayer: async () => player,
    recordInstalled: async (g) => {
      recorded.push(g);
    },
    apiBase: () => "http://127.0.0.1:9/api",
    installRoot: () => "/games/",
    pathSeparator: () => "/",
    ramMb: () => 4096,
    language: () => "ja",
    noConfigText: () => "no set-up",
    ...overrides,
  };
  return { fake, env, recorded };
}

describe("minecraft_config", () => {
  const cases: [unknown, ReturnType<typeof readMinecraftConfig>][] = [
    [{ mc_version: "1.20.1" }, { mcVersion: "1.20.1", loader: "vanilla", loaderVersion: "", javaMajor: 17 }],
    [
      { mc_version: "1.20.1", loader: "Fabric", loader_version: "0.15.11", java_major: 21 },
      { mcVersion: "1.20.1", loader: "fabric", loaderVersion: "0.15.11", javaMajor: 21 },
    ],
    [
      { mc_version: "1.20.1", loader: "forge", loader_version: "47.2.0" },
      { mcVersion: "1.20.1", loader: "forge", loaderVersion: "47.2.0", javaMajor: 17 },
    ],
    [{ mc_version: "1.20.1", loader: "fabric" }, null], // a loader needs its version
    [{ mc_version: "1.20.1", loader: "quilt", loader_version: "1" }, null],
    [{ mc_version: "1.20.1", java_major: 17.5 }, null],
    [{ mc_version: "1.20.1", java_major: "17" }, null],
    [{ mc_version: "" }, null],
    [null, null],
    ["1.20.1", null],
    [[], null],
  ];
  for (const [input, want] of cases) {
    it(`reads ${JSON.stringify(input)}`, () => assert.deepEqual(readMinecraftConfig(input), want));
  }
});

describe("game folder names", () => {
  const cases: [string, string][] = [
    ["skyblock", "skyblock"],
    ["sky.block_2-x", "sky.block_2-x"],
    ["../evil", "game-7"],
    ["a/b", "game-7"],
    ["a\\b", "game-7"],
    ["..", "game-7"],
    [".", "game-7"],
    ["", "game-7"],
    [".hidden", "game-7"],
  ];
  for (const [id, want] of cases) it(`${JSON.stringify(id)} -> ${want}`, () => assert.equal(gameFolderName(game(id)), want));
});

describe("the play road", () => {
  it("runs every step of a vanilla version in order and ends running", async () => {
    const { fake, env, recorded } = setup();
    const road = new PlayRoad("sky", env);
    const kinds: string[] = [];
    road.subscribe((s) => kinds.push(s.kind === "busy" ? `busy:${s.step}` : s.kind));
    await road.play(game("sky"), version({ mc_version: "1.20.1" }, [{ name: "Hub", address: "mc.example:25565" }]));
    assert.deepEqual(fake.names(), [
      "ensureJava",
      "installMinecraft",
      "syncFiles",
      "launchMinecraft",
      "saveRunningGame",
      "monitorRunningGame",
    ]);
    assert.deepEqual(kinds, [
      "busy:account",
      "busy:java",
      "busy:install",
      "busy:sync",
      "busy:record",
      "busy:launch",
      "running",
    ]);
    assert.deepEqual(road.state, { kind: "running", pid: 4321 });
    assert.deepEqual(fake.calls[0].args, [17, "/games/sky"]);
    assert.deepEqual(fake.calls[2].args, ["http://127.0.0.1:9/api", "sky", "42", "/games/sky"]);
    assert.deepEqual(fake.calls[3].args[0], {
      gameId: "sky",
      mcVersion: "1.20.1",
      loader: "vanilla",
      loaderVersion: "",
      javaPath: "/jdk/bin/java",
      installPath: "/games/sky",
      playerName: "Steve",
      playerUuid: "u-1",
      accessToken: "tok",
      ramMb: 4096,
      serverListJson: '[{"name":"Hub","address":"mc.example:25565"}]',
      launcherLang: "ja",
    });
    assert.deepEqual(fake.calls[4].args, ["sky", 4321]);
    assert.deepEqual(recorded, [
      { game_id: "sky", name: "Game sky", version: "1.0.0", install_path: "/games/sky", exe_path: "/jdk/bin/java" },
    ]);
  });

  it("installs the loader the version asks for after the game", async () => {
    for (const [loader, call] of [
      ["fabric", "installFabric"],
      ["forge", "installForge"],
    ]) {
      const { fake, env } = setup();
      await new PlayRoad("g", env).play(game("g"), version({ mc_version: "1.20.1", loader, loader_version: "9.9" }));
      const names = fake.names();
      assert.equal(names.indexOf(call), names.indexOf("installMinecraft") + 1);
      assert.deepEqual(fake.calls[names.indexOf(call)].args, ["1.20.1", "9.9", "/games/g"]);
    }
  });

  it("a failed step shows its text, and Retry continues from that step", async () => {
    const { fake, env } = setup();
    fake.failNext("syncFiles", "error sending request for url (http://127.0.0.1:9/api/versions/42/manifest)");
    const road = new PlayRoad("g", env);
    await road.play(game("g"), version({ mc_version: "1.20.1" }));
    assert.deepEqual(road.state, {
      kind: "failed",
      step: "sync",
      error: "error sending request for url (http://127.0.0.1:9/api/versions/42/manifest)",
    });
    assert.ok(!fake.names().includes("launchMinecraft"));
    fake.calls = [];
    await road.retry();
    assert.deepEqual(fake.names(), ["syncFiles", "launchMinecraft", "saveRunningGame", "monitorRunningGame"]);
    assert.equal(road.state.kind, "running");
  });

  it("a failed sign-in fails the account step and nothing is installed", async () => {
    const { fake, env } = setup({
      ensurePlayer: async () => {
        throw "the sign-in window was closed";
      },
    });
    const road = new PlayRoad("g", env);
    await road.play(game("g"), version({ mc_version: "1.20.1" }));
    assert.deepEqual(road.state, { kind: "failed", step: "account", error: "the sign-in window was closed" });
    assert.deepEqual(fake.names(), []);
  });

  it("a version without a usable set-up fails at the Java step with a readable text", async () => {
    const { fake, env } = setup();
    const road = new PlayRoad("g", env);
    await road.play(game("g"), version(null));
    assert.deepEqual(road.state, { kind: "failed", step: "java", error: "no set-up" });
    assert.deepEqual(fake.names(), []);
  });

  it("ignores Play while on the road or running, and returns to idle when the game exits", async () => {
    const { fake, env } = setup();
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    fake.on("installMinecraft", () => gate);
    const road = new PlayRoad("g", env);
    const first = road.play(game("g"), version({ mc_version: "1.20.1" }));
    await flush();
    await road.play(game("g"), version({ mc_version: "1.20.1" }));
    release();
    await first;
    assert.equal(fake.names().filter((n) => n === "ensureJava").length, 1);
    await road.play(game("g"), version({ mc_version: "1.20.1" }));
    assert.equal(fake.names().filter((n) => n === "ensureJava").length, 1);
    road.exited();
    assert.deepEqual(road.state, { kind: "idle" });
    road.exited(); // a second "game-exited" changes nothing
    assert.deepEqual(road.state, { kind: "idle" });
  });

  it("Stop ends the process and the road", async () => {
    const { fake, env } = setup();
    const road = new PlayRoad("g", env);
    await road.play(game("g"), version({ mc_version: "1.20.1" }));
    await road.stop();
    await flush();
    assert.deepEqual(road.state, { kind: "idle" });
    assert.deepEqual(fake.calls.find((c) => c.name === "killGame")?.args, [4321]);
    assert.ok(fake.names().includes("removeRunningGame"));
  });
});

describe("events and several games", () => {
  it("routes progress to the right game; two games run at once", async () => {
    const { fake, env } = setup();
    const gates: Record<string, () => void> = {};
    fake.on("installMinecraft", (_v: string, path: string) => new Promise<void>((r) => (gates[path] = r)));
    let pid = 100;
    fake.on("launchMinecraft", () => ++pid);
    const roads = new Roads(env);
    const a = roads.get("a");
    const b = roads.get("b");
    const ra = a.play(game("a"), version({ mc_version: "1.20.1" }));
    await flush();
    const rb = b.play(game("b"), version({ mc_version: "1.20.1" }));
    await flush();
    // Install progress has no game id: the game that entered the installation last gets it.
    roads.installProgress({ stage: "libraries", current: 3, total: 12, detail: "lib.jar" });
    assert.equal(a.state.kind === "busy" && a.state.stage, "client");
    assert.deepEqual(b.state, { kind: "busy", step: "install", stage: "libraries", current: 3, total: 12, detail: "lib.jar" });
    assert.equal(progressFraction(b.state), 0.25);
    gates["/games/a"]();
    await flush();
    await flush();
    roads.syncProgress({ game_id: "b", current: 1, total: 2, file_path: "mods/x.jar" }); // b is not syncing: ignored
    assert.equal(b.state.kind === "busy" && b.state.step, "install");
    gates["/games/b"]();
    await Promise.all([ra, rb]);
    assert.deepEqual(a.state, { kind: "running", pid: 101 });
    assert.deepEqual(b.state, { kind: "running", pid: 102 });
    roads.exited({ game_id: "a" });
    assert.deepEqual(a.state, { kind: "idle" });
    assert.deepEqual(b.state, { kind: "running", pid: 102 });
  });

  it("sync progress fills the bar with file n of m", async () => {
    const { fake, env } = setup();
    let release!: () => void;
    fake.on("syncFiles", () => new Promise<void>((r) => (release = r)));
    const roads = new Roads(env);
    const r = roads.get("g");
    const done = r.play(game("g"), version({ mc_version: "1.20.1" }));
    while (!(r.state.kind === "busy" && r.state.step === "sync")) await flush();
    roads.syncProgress({ game_id: "g", current: 2, total: 8, file_path: "config/a.toml" });
    assert.deepEqual(r.state, { kind: "busy", step: "sync", stage: "sync", current: 2, total: 8, detail: "config/a.toml" });
    release();
    await done;
  });

  it("restores games still running at start and drops the others", async () => {
    const { env } = setup();
    const fake = new FakeApi();
    fake
      .on("runningGames", () => ({ alive: 11, dead: 12 }))
      .on("processAlive", (pid: number) => pid === 11);
    const roads = new Roads(env);
    await restoreRunning(roads, fake.api());
    assert.deepEqual(roads.get("alive").state, { kind: "running", pid: 11 });
    assert.deepEqual(roads.get("dead").state, { kind: "idle" });
    assert.deepEqual(fake.calls.find((c) => c.name === "monitorRunningGame")?.args, ["alive", 11]);
    assert.deepEqual(fake.calls.find((c) => c.name === "removeRunningGame")?.args, ["dead"]);
  });
});

describe("install progress with two games installing", () => {
  it("goes to the game that entered its installation last, whatever the order the roads were made in", async () => {
    const { fake, env } = setup();
    const gates: Record<string, () => void> = {};
    fake.on("installMinecraft", (_v: string, path: string) => new Promise<void>((r) => (gates[path] = r)));
    const roads = new Roads(env);
    const a = roads.get("a");
    const b = roads.get("b");
    const rb = b.play(game("b"), version({ mc_version: "1.20.1" }));
    await flush();
    const ra = a.play(game("a"), version({ mc_version: "1.20.1" }));
    await flush();
    roads.installProgress({ stage: "assets", current: 1, total: 4, detail: "" });
    assert.equal(a.state.kind === "busy" && a.state.stage, "assets");
    assert.equal(b.state.kind === "busy" && b.state.stage, "client");
    gates["/games/a"]();
    gates["/games/b"]();
    await Promise.all([ra, rb]);
  });
});
