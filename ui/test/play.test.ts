import assert from "node:assert/strict";
import { describe, it } from "node:test";
import type { Game, GameVersion } from "../src/bridge";
import {
  PlayRoad,
  Roads,
  gameFolderName,
  overallShare,
  progressFraction,
  readMinecraftConfig,
  restoreRunning,
  roadParts,
  stageFraction,
  type PlayState,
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
    // Once the game is installed, and again once its files are in place.
    const record = { game_id: "sky", name: "Game sky", version: "1.0.0", install_path: "/games/sky", exe_path: "/jdk/bin/java" };
    assert.deepEqual(recorded, [record, record]);
  });

  it("records the version installed once the game is, also when its files then fail to sync", async () => {
    const { fake, env, recorded } = setup();
    fake.failNext("syncFiles", "error decoding response body");
    const road = new PlayRoad("g", env);
    await road.play(game("g"), { ...version({ mc_version: "1.20.1" }), version: "2.0.0" });
    assert.equal(road.state.kind, "failed");
    assert.deepEqual(
      recorded.map((r) => (r as { version: string }).version),
      ["2.0.0"],
    );
    // Not before: a failed installation leaves the record as it was.
    const other = setup();
    other.fake.failNext("installMinecraft", "HTTP 404 Not Found");
    await new PlayRoad("g", other.env).play(game("g"), version({ mc_version: "1.20.1" }));
    assert.deepEqual(other.recorded, []);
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
    roads.installProgress({ stage: "libraries", current: 3, total: 12, detail: "3/12" });
    assert.equal(a.state.kind === "busy" && a.state.stage, "client");
    assert.deepEqual(b.state, {
      kind: "busy",
      step: "install",
      stage: "libraries",
      current: 3,
      total: 12,
      detail: "3/12",
      overall: overallShare(roadParts("vanilla"), "libraries", 0.25),
    });
    assert.equal(progressFraction(b.state), overallShare(roadParts("vanilla"), "libraries", 0.25));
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
    assert.deepEqual(r.state, {
      kind: "busy",
      step: "sync",
      stage: "sync",
      current: 2,
      total: 8,
      detail: "config/a.toml",
      overall: overallShare(roadParts("vanilla"), "sync", 0.25),
    });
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

describe("how far a play is", () => {
  it("reads each installation stage's events as its share done", () => {
    const cases: [string, number, number, string, number][] = [
      ["java", 0, 100, "querying_api", 0],
      ["java", 45, 100, "20.1 / 40.2 MB", 0.45],
      ["java", 1, 1, "ready", 1],
      ["client", 2, 3, "downloading_client", 2 / 3],
      ["libraries", 0, 0, "done", 1], // nothing to fetch
      ["libraries", 3, 12, "3/12", 0.25],
      ["assets", 0, 1, "downloading_index", 0], // the index, not one asset of one
      ["assets", 30, 40, "30/40", 0.75],
      ["assets", 0, 0, "done", 1],
      ["fabric", 1, 3, "downloading_libraries", 1 / 3],
      ["fabric", 1, 2, "net/fabricmc/fabric-loader/0.15.11/fabric-loader-0.15.11.jar", 1 / 3], // the first of two, starting
      ["fabric", 2, 2, "net/fabricmc/intermediary/1.20.1/intermediary-1.20.1.jar", 2 / 3],
      ["fabric", 3, 3, "installed", 1],
      ["forge", 2, 4, "downloading_libraries", 0.5],
      ["forge", 5, 9, "org/ow2/asm/asm/9.6/asm-9.6.jar", (2 + 4 / 9) / 4],
      ["forge", 3, 4, "extracting", 0.75],
    ];
    for (const [stage, current, total, detail, want] of cases) {
      const got = stageFraction({ stage, current, total, detail });
      assert.ok(Math.abs(got - want) < 1e-9, `${stage} ${current}/${total} ${detail}: ${got}, not ${want}`);
    }
  });

  it("has a loader part only for a loader, and puts every part after the ones before it", () => {
    assert.deepEqual(roadParts("vanilla"), ["account", "java", "client", "libraries", "assets", "sync", "record", "launch"]);
    assert.ok(roadParts("forge").includes("loader") && roadParts("fabric").includes("loader"));
    for (const parts of [roadParts("vanilla"), roadParts("fabric")]) {
      assert.equal(overallShare(parts, "account", 0), 0);
      assert.equal(overallShare(parts, "launch", 1), 1);
      for (let i = 1; i < parts.length; i++) assert.equal(overallShare(parts, parts[i], 0), overallShare(parts, parts[i - 1], 1));
    }
    assert.equal(overallShare(roadParts("vanilla"), "loader", 0.5), 0);
  });

  it("one play's figure never falls, from the account to the game's start, and every stage is on it", async () => {
    const { fake, env } = setup();
    const roads = new Roads(env);
    const road = roads.get("g");
    // Each command sends what the native side sends for a first installation, then answers.
    const events = (list: [string, number, number, string][], answer: unknown = null) => async () => {
      for (const [stage, current, total, detail] of list) roads.installProgress({ stage, current, total, detail });
      await flush();
      return answer;
    };
    fake
      .on(
        "ensureJava",
        events([
          ["java", 0, 100, "querying_api"],
          ["java", 40, 100, "10.0 / 22.5 MB"],
          ["java", 90, 100, "22.5 / 22.5 MB"],
          ["java", 92, 100, "extracting"],
          ["java", 100, 100, "installed"],
        ], "/jdk/bin/java"),
      )
      .on(
        "installMinecraft",
        events([
          ["client", 0, 3, "fetching_manifest"],
          ["client", 1, 3, "downloading_profile"],
          ["client", 2, 3, "downloading_client"],
          ["client", 3, 3, "ready"],
          ["libraries", 1, 1, "1/1"],
          ["libraries", 1, 1, "done"],
          ["assets", 0, 1, "downloading_index"],
          ["assets", 3, 3, "3/3"],
          ["assets", 3, 3, "done"],
        ]),
      )
      .on(
        "installFabric",
        events([
          ["fabric", 0, 3, "fetching_profile"],
          ["fabric", 1, 3, "downloading_libraries"],
          ["fabric", 1, 1, "net/fabricmc/fabric-loader/0.15.11/fabric-loader-0.15.11.jar"],
          ["fabric", 3, 3, "installed"],
        ]),
      )
      .on("syncFiles", async () => {
        for (let i = 1; i <= 3; i++) roads.syncProgress({ game_id: "g", current: i, total: 3, file_path: `mods/${i}.txt` });
        await flush();
        return { downloaded: 3, deleted: 0, skipped: 0 };
      });
    const seen: PlayState[] = [];
    road.subscribe((s) => seen.push(s));
    await road.play(game("g"), version({ mc_version: "1.20.1", loader: "fabric", loader_version: "0.15.11" }));
    assert.equal(road.state.kind, "running");
    const figures = seen.map(progressFraction).filter((f): f is number => f !== null);
    assert.equal(figures.length, seen.length - 1); // every state but the last, running, has a figure
    for (let i = 1; i < figures.length; i++) assert.ok(figures[i] >= figures[i - 1], `falls at ${i}: ${figures.join(" ")}`);
    assert.ok(figures[figures.length - 1] > 0.9 && figures[figures.length - 1] < 1);
    // Each stage moves the figure on.
    const risesIn = new Set<string>();
    for (let i = 1; i < seen.length - 1; i++) {
      const s = seen[i];
      if (s.kind === "busy" && figures[i] > figures[i - 1]) risesIn.add(s.stage);
    }
    for (const stage of ["java", "client", "libraries", "assets", "fabric", "sync"]) assert.ok(risesIn.has(stage), stage);
  });

  it("a retry goes on from where the figure stood, and a new play starts again from nothing", async () => {
    const { fake, env } = setup();
    fake.failNext("syncFiles", "error decoding response body");
    const road = new PlayRoad("g", env);
    await road.play(game("g"), version({ mc_version: "1.20.1" }));
    const figures: number[] = [];
    road.subscribe((s) => figures.push(progressFraction(s) ?? -1));
    await road.retry();
    assert.ok(figures[0] >= overallShare(roadParts("vanilla"), "sync", 0), String(figures));
    road.exited();
    figures.length = 0;
    await road.play(game("g"), version({ mc_version: "1.20.1" }));
    assert.equal(figures[0], 0);
  });
});

describe("failures of one step on every road", () => {
  it("are put away, the others kept", async () => {
    const { fake, env } = setup();
    const roads = new Roads(env);
    fake.failNext("syncFiles", "error decoding response body");
    await roads.get("a").play(game("a"), version({ mc_version: "1.20.1" }));
    fake.failNext("installMinecraft", "HTTP 404 Not Found");
    await roads.get("b").play(game("b"), version({ mc_version: "1.20.1" }));
    roads.dismissFailures("sync");
    assert.deepEqual(roads.get("a").state, { kind: "idle" });
    assert.equal(roads.get("b").state.kind, "failed");
  });
});
