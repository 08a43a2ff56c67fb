import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { afterEach, describe, it } from "node:test";
import { api, invoke, listen, useHost, type Api, type ArgsOf, type Commands, type Host, type LocalState } from "../src/bridge";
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

// The program's own commands (the plug-ins are the shell's, outside the command table).
type AppCommand = Exclude<keyof Commands, `plugin:${string}`>;
// The native side reads every argument key as required, so the page may declare none of a
// command's keys optional (checked by tsc: the type names the commands that do).
type OptionalKeys<T> = { [K in keyof T]-?: string extends K ? never : {} extends Pick<T, K> ? K : never }[keyof T];
type WithOptionalKeys = { [K in AppCommand]: [OptionalKeys<ArgsOf<K>>] extends [never] ? never : K }[AppCommand];
const noOptionalKeys: [WithOptionalKeys] extends [never] ? true : WithOptionalKeys = true;
void noOptionalKeys;

const state: LocalState = {
  settings: { api_base_url: "", install_path: "", auto_update: false, minimize_to_tray: false, r2_public_url: "", language: "" },
  installed_games: [],
  account: null,
};
const launch: ArgsOf<"launch_minecraft"> = {
  gameId: "g",
  mcVersion: "1.20.1",
  loader: "",
  loaderVersion: "",
  javaPath: "",
  installPath: "",
  playerName: "",
  playerUuid: "",
  accessToken: "",
  ramMb: 1,
  serverListJson: "[]",
  launcherLang: "",
};

// One call of every bridge function; the type keeps the list whole.
const everyCall: { [K in keyof Api]: Parameters<Api[K]> } = {
  totalMemory: [],
  defaultInstallPath: [],
  pathSeparator: [],
  updateTrayMenu: ["Show", "Quit"],
  localState: [],
  saveLocalState: [state],
  games: ["a", "en", "r"],
  launchModes: ["a", "g", "en", "r"],
  versions: ["a", 1],
  announcements: ["a", "en", "r"],
  notifications: ["a", "en", "r"],
  launcherVersion: ["a", "r"],
  download: ["g", "u", "d"],
  syncFiles: ["a", "g", "v", "p"],
  downloadLauncherUpdate: ["u", 1, "h"],
  installLauncherUpdate: ["p"],
  signIn: [],
  exchangeCode: ["c"],
  refresh: ["r"],
  validate: ["t"],
  playerHead: ["u"],
  installMinecraft: ["1.20.1", "p"],
  installForge: ["1.20.1", "47.2.0", "p"],
  installFabric: ["1.20.1", "0.15.0", "p"],
  ensureJava: [17, "p"],
  launchMinecraft: [launch],
  launchGame: ["e"],
  killGame: [1],
  processAlive: [1],
  monitorRunningGame: ["g", 1],
  runningGames: [],
  saveRunningGame: ["g", 1],
  removeRunningGame: ["g"],
  minimizeWindow: [],
  closeWindow: [],
  hideWindow: [],
  trayIconShown: [],
  pickFolder: ["t", "p"],
  openUrl: ["u"],
  appVersion: [],
};

// The native command table as the freshly built ostrel-invoke prints it: name -> keys it reads.
function nativeCommands(): Map<string, string[]> {
  const program = process.env.OSTREL_INVOKE;
  assert.ok(program, "OSTREL_INVOKE must name the built ostrel-invoke (ctest sets it)");
  const table = JSON.parse(execFileSync(program, ["--commands"], { encoding: "utf8" })) as { name: string; keys: string[] }[];
  return new Map(table.map((c) => [c.name, c.keys]));
}

describe("the bridge and the native command table", () => {
  it("sends every native command, each with exactly the keys the native side reads", async () => {
    const native = nativeCommands();
    const host = new FakeHost(async () => null);
    useHost(host);
    const faults: string[] = [];
    const sent = new Set<string>();
    for (const [fn, args] of Object.entries(everyCall)) {
      host.sent = [];
      await (api[fn as keyof Api] as (...a: unknown[]) => Promise<unknown>)(...args);
      for (const [name, value] of host.sent) {
        if (name.startsWith("plugin:")) continue;
        sent.add(name);
        const reads = native.get(name);
        if (!reads) {
          faults.push(`api.${fn} sends ${name}, which is not a native command`);
          continue;
        }
        // The keys as the host's JSON carries them (a key whose value is undefined is left out).
        const keys = Object.keys(value === undefined ? {} : JSON.parse(JSON.stringify(value)));
        for (const k of keys) if (!reads.includes(k)) faults.push(`${name} (api.${fn}) sends ${k}, which the native side does not read`);
        for (const k of reads) if (!keys.includes(k)) faults.push(`${name} (api.${fn}) leaves out ${k}, which the native side requires`);
      }
    }
    for (const name of native.keys()) if (!sent.has(name)) faults.push(`${name}: no bridge function sends it`);
    assert.deepEqual(faults, []);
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
