// The play button's road for one game: account, Java, game installation, file sync, record,
// launch, running. One PlayRoad per game; each keeps its own state, so two games can be on the
// road (or running) at once. A failed step keeps what the earlier steps produced, and Retry
// continues from that step.
import type { Api, Game, GameVersion, InstalledGame, Events } from "./bridge";

export type Step = "account" | "java" | "install" | "sync" | "record" | "launch";
export const STEPS: readonly Step[] = ["account", "java", "install", "sync", "record", "launch"];

export type PlayState =
  | { kind: "idle" }
  // stage: the install stage ("client", "libraries", "assets", "forge", "fabric", "java") or the
  // step; current, total and detail as its last event gave them; overall: the whole road's share
  // done, 0..1, which never falls during one play.
  | { kind: "busy"; step: Step; stage: string; current: number; total: number; detail: string; overall: number }
  | { kind: "running"; pid: number }
  | { kind: "failed"; step: Step; error: string };

export type Loader = "vanilla" | "forge" | "fabric";

// What a version's `minecraft_config` asks for.
export interface MinecraftConfig {
  mcVersion: string;
  loader: Loader;
  loaderVersion: string;
  javaMajor: number;
}

function text(v: unknown): string | null {
  return typeof v === "string" && v.trim() !== "" ? v.trim() : null;
}

// Reads `minecraft_config`: {"mc_version": "1.20.1", "loader": "fabric", "loader_version":
// "0.15.11", "java_major": 17}. The loader defaults to vanilla and Java to 17 (the game's own
// profile may ask for another major; the content service names the one it tested). Anything
// unusable reads as null.
export function readMinecraftConfig(value: unknown): MinecraftConfig | null {
  if (!value || typeof value !== "object" || Array.isArray(value)) return null;
  const c = value as Record<string, unknown>;
  const mcVersion = text(c.mc_version);
  if (!mcVersion) return null;
  const loaderText = (text(c.loader) ?? "vanilla").toLowerCase();
  if (loaderText !== "vanilla" && loaderText !== "forge" && loaderText !== "fabric") return null;
  const loader = loaderText as Loader;
  const loaderVersion = text(c.loader_version) ?? "";
  if (loader !== "vanilla" && !loaderVersion) return null;
  const jm = c.java_major;
  const javaMajor = jm === undefined || jm === null ? 17 : jm;
  if (typeof javaMajor !== "number" || !Number.isInteger(javaMajor) || javaMajor < 1 || javaMajor > 1000) return null;
  return { mcVersion, loader, loaderVersion, javaMajor };
}

// A game's own folder under the installation root. The id comes from the content service, so
// only a plain name is used as a folder; anything else gets a name made from the numeric id.
export function gameFolderName(game: Pick<Game, "id" | "group_id">): string {
  if (/^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$/.test(game.id) && !/^\.+$/.test(game.id)) return game.id;
  return `game-${game.group_id ?? 0}`;
}

export function joinPath(root: string, name: string, sep: string): string {
  const trimmed = root.endsWith(sep) || root.endsWith("/") ? root.slice(0, -1) : root;
  return `${trimmed}${sep}${name}`;
}

// The player as the launch needs it.
export interface Player {
  uuid: string;
  username: string;
  access_token: string;
}

// What the road needs from the rest of the page.
export interface RoadEnv {
  api: Pick<
    Api,
    | "ensureJava"
    | "installMinecraft"
    | "installForge"
    | "installFabric"
    | "syncFiles"
    | "launchMinecraft"
    | "saveRunningGame"
    | "monitorRunningGame"
    | "removeRunningGame"
    | "killGame"
  >;
  // Signed in and valid, signing in when needed; rejects with the error text.
  ensurePlayer(): Promise<Player>;
  // Adds or replaces the game in the saved local state.
  recordInstalled(game: InstalledGame): Promise<void>;
  // Values read when the road starts.
  apiBase(): string;
  installRoot(): string;
  pathSeparator(): string;
  ramMb(): number;
  language(): string;
  noConfigText(): string;
}

// ---- how far a play is ----

// The parts of one play in their order, each weighing its share of the whole bar: the downloads
// weigh most. The loader's part is there only when the version asks for a loader.
export type Part = "account" | "java" | "client" | "libraries" | "assets" | "loader" | "sync" | "record" | "launch";
const WEIGHTS: Record<Part, number> = {
  account: 2,
  java: 16,
  client: 10,
  libraries: 14,
  assets: 20,
  loader: 12,
  sync: 20,
  record: 2,
  launch: 4,
};

export function roadParts(loader: Loader | null): Part[] {
  const install: Part[] = ["client", "libraries", "assets"];
  if (loader === "forge" || loader === "fabric") install.push("loader");
  return ["account", "java", ...install, "sync", "record", "launch"];
}

// The part a step (and, for the installation, its stage) belongs to.
export function partOf(step: Step, stage: string): Part {
  if (step !== "install") return step;
  if (stage === "forge" || stage === "fabric") return "loader";
  return stage === "libraries" || stage === "assets" ? stage : "client";
}

const share = (done: number, all: number) => (all > 0 ? Math.min(1, Math.max(0, done / all)) : 0);

// How far one installation stage is, 0..1, from its last event. The asset index comes before
// the objects are counted. Forge and Fabric count their own steps and, between two of them,
// announce each library by its path as the k-th of all (before fetching it): Forge's libraries
// lie between its steps 2 and 3 of 4, Fabric's between 1 and 3 of 3.
export function stageFraction(p: Events["mc-install-progress"]): number {
  if (p.detail === "done" || p.detail === "ready" || p.detail === "installed") return 1;
  if (p.stage === "assets" && p.detail === "downloading_index") return 0;
  const library = p.detail.includes("/");
  if (library && p.stage === "forge") return (2 + share(p.current - 1, p.total)) / 4;
  if (library && p.stage === "fabric") return (1 + 2 * share(p.current - 1, p.total)) / 3;
  return share(p.current, p.total);
}

// The share of the whole play done when `part` of `parts` is `fraction` done; 0 for a part
// the play does not have.
export function overallShare(parts: readonly Part[], part: Part, fraction: number): number {
  const at = parts.indexOf(part);
  if (at < 0) return 0;
  const weight = (list: readonly Part[]) => list.reduce((n, p) => n + WEIGHTS[p], 0);
  return (weight(parts.slice(0, at)) + WEIGHTS[part] * share(fraction, 1)) / weight(parts);
}

let installCounter = 0;

interface Trip {
  game: Game;
  version: GameVersion;
  config: MinecraftConfig | null;
  installPath: string;
  player?: Player;
  javaPath?: string;
}

export class PlayRoad {
  private state_: PlayState = { kind: "idle" };
  private trip: Trip | null = null;
  private listeners = new Set<(s: PlayState) => void>();
  private generation = 0;
  // The parts of the play under way, and the share of it shown last (the bar never falls back).
  private parts: Part[] = roadParts(null);
  private shown = 0;

  constructor(
    readonly gameId: string,
    private env: RoadEnv,
  ) {}

  get state(): PlayState {
    return this.state_;
  }

  subscribe(fn: (s: PlayState) => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private set(s: PlayState): void {
    this.state_ = s;
    for (const fn of this.listeners) fn(s);
  }

  get busy(): boolean {
    return this.state_.kind === "busy";
  }

  // Starts the road for a version; ignored while the game is on the road or running.
  play(game: Game, version: GameVersion): Promise<void> {
    if (this.state_.kind === "busy" || this.state_.kind === "running") return Promise.resolve();
    const folder = joinPath(this.env.installRoot(), gameFolderName(game), this.env.pathSeparator());
    this.trip = { game, version, config: readMinecraftConfig(version.minecraft_config), installPath: folder };
    this.parts = roadParts(this.trip.config?.loader ?? null);
    this.shown = 0;
    return this.run(0);
  }

  // Continues a failed road from the step that failed.
  retry(): Promise<void> {
    const s = this.state_;
    if (s.kind !== "failed" || !this.trip) return Promise.resolve();
    return this.run(STEPS.indexOf(s.step));
  }

  dismiss(): void {
    if (this.state_.kind === "failed") this.set({ kind: "idle" });
  }

  // A game found running when the page starts.
  restore(pid: number): void {
    if (this.state_.kind === "idle" || this.state_.kind === "failed") this.set({ kind: "running", pid });
  }

  async stop(): Promise<void> {
    const s = this.state_;
    if (s.kind !== "running") return;
    await this.env.api.killGame(s.pid);
    this.exited();
  }

  // "game-exited" for this game.
  exited(): void {
    if (this.state_.kind !== "running") return;
    this.set({ kind: "idle" });
    this.env.api.removeRunningGame(this.gameId).catch(() => {});
  }

  // An event of the Java step (stage "java") or of the installation (any other stage).
  installProgress(p: Events["mc-install-progress"]): void {
    const s = this.state_;
    if (s.kind !== "busy" || s.step !== (p.stage === "java" ? "java" : "install")) return;
    this.busyAt(s.step, p.stage, p.current, p.total, p.detail, stageFraction(p));
  }

  syncProgress(p: Events["sync-progress"]): void {
    const s = this.state_;
    if (s.kind !== "busy" || s.step !== "sync") return;
    this.busyAt("sync", s.stage, p.current, p.total, p.file_path, share(p.current, p.total));
  }

  private busyAt(step: Step, stage: string, current: number, total: number, detail: string, fraction: number): void {
    this.shown = Math.max(this.shown, overallShare(this.parts, partOf(step, stage), fraction));
    this.set({ kind: "busy", step, stage, current, total, detail, overall: this.shown });
  }

  // When this road last entered the Java or installation step (a counter shared by all roads).
  installOrder = 0;

  private begin(step: Step, stage: string = step): void {
    const prev = this.state_;
    const entering = (step === "java" || step === "install") && !(prev.kind === "busy" && prev.step === step);
    if (entering) this.installOrder = ++installCounter;
    this.busyAt(step, stage, 0, 0, "", 0);
  }

  private async run(from: number): Promise<void> {
    const trip = this.trip!;
    const gen = ++this.generation;
    let step: Step = STEPS[from];
    try {
      for (let i = from; i < STEPS.length; i++) {
        step = STEPS[i];
        await this.runStep(step, trip);
        if (gen !== this.generation) return;
      }
    } catch (e) {
      if (gen !== this.generation) return;
      this.set({ kind: "failed", step, error: typeof e === "string" ? e : e instanceof Error ? e.message : String(e) });
    }
  }

  private record(trip: Trip): Promise<void> {
    return this.env.recordInstalled({
      game_id: this.gameId,
      name: trip.game.name,
      version: trip.version.version,
      install_path: trip.installPath,
      exe_path: trip.javaPath ?? "",
    });
  }

  private async runStep(step: Step, trip: Trip): Promise<void> {
    const api = this.env.api;
    const config = (): MinecraftConfig => {
      if (!trip.config) throw this.env.noConfigText();
      return trip.config;
    };
    switch (step) {
      case "account":
        this.begin("account");
        trip.player = await this.env.ensurePlayer();
        return;
      case "java": {
        const c = config();
        this.begin("java");
        trip.javaPath = await api.ensureJava(c.javaMajor, trip.installPath);
        return;
      }
      case "install": {
        const c = config();
        this.begin("install", "client");
        await api.installMinecraft(c.mcVersion, trip.installPath);
        if (c.loader === "forge") {
          this.begin("install", "forge");
          await api.installForge(c.mcVersion, c.loaderVersion, trip.installPath);
        } else if (c.loader === "fabric") {
          this.begin("install", "fabric");
          await api.installFabric(c.mcVersion, c.loaderVersion, trip.installPath);
        }
        // The game folder holds this version's game from here on, whatever happens next: the
        // record says so at once. A save that fails here fails again, and shows, at the record.
        await this.record(trip).catch(() => {});
        return;
      }
      case "sync":
        this.begin("sync");
        await api.syncFiles(this.env.apiBase(), this.gameId, trip.version.id, trip.installPath);
        return;
      case "record":
        this.begin("record");
        await this.record(trip);
        return;
      case "launch": {
        const c = config();
        const player = trip.player;
        if (!player) throw "no player";
        this.begin("launch");
        const pid = await api.launchMinecraft({
          gameId: this.gameId,
          mcVersion: c.mcVersion,
          loader: c.loader,
          loaderVersion: c.loaderVersion,
          javaPath: trip.javaPath ?? "",
          installPath: trip.installPath,
          playerName: player.username,
          playerUuid: player.uuid,
          accessToken: player.access_token,
          ramMb: this.env.ramMb(),
          serverListJson: JSON.stringify(Array.isArray(trip.version.server_list) ? trip.version.server_list : []),
          launcherLang: this.env.language(),
        });
        // The game runs from here on; a failure to register it must not hide that.
        this.set({ kind: "running", pid });
        await api.saveRunningGame(this.gameId, pid).catch(() => {});
        await api.monitorRunningGame(this.gameId, pid).catch(() => {});
        return;
      }
    }
  }
}

// One road per game, and the events routed to the right one.
export class Roads {
  private roads = new Map<string, PlayRoad>();
  // Install progress carries no game id: it belongs to the game that entered Java or the
  // installation most recently and is still there.
  constructor(
    private env: RoadEnv,
    private onNew: (road: PlayRoad) => void = () => {},
  ) {}

  get(gameId: string): PlayRoad {
    let r = this.roads.get(gameId);
    if (!r) {
      r = new PlayRoad(gameId, this.env);
      this.roads.set(gameId, r);
      this.onNew(r);
    }
    return r;
  }

  all(): PlayRoad[] {
    return [...this.roads.values()];
  }

  installProgress(p: Events["mc-install-progress"]): void {
    const installing = this.all().filter((r) => {
      const s = r.state;
      return s.kind === "busy" && (s.step === "java" || s.step === "install");
    });
    const target = installing.reduce<PlayRoad | null>((a, r) => (!a || r.installOrder > a.installOrder ? r : a), null);
    target?.installProgress(p);
  }

  syncProgress(p: Events["sync-progress"]): void {
    this.roads.get(p.game_id)?.syncProgress(p);
  }

  exited(p: Events["game-exited"]): void {
    this.roads.get(p.game_id)?.exited();
  }

  // Puts away the failures of one step, on every road.
  dismissFailures(step: Step): void {
    for (const r of this.roads.values()) if (r.state.kind === "failed" && r.state.step === step) r.dismiss();
  }
}

// Games recorded as running: those still alive are restored and watched again, the others
// are dropped from the record.
export async function restoreRunning(
  roads: Roads,
  api: Pick<Api, "runningGames" | "processAlive" | "monitorRunningGame" | "removeRunningGame">,
): Promise<void> {
  const running = await api.runningGames();
  await Promise.all(
    Object.entries(running).map(async ([gameId, pid]) => {
      let alive = false;
      try {
        alive = await api.processAlive(pid);
      } catch {
        alive = false;
      }
      if (alive) {
        roads.get(gameId).restore(pid);
        await api.monitorRunningGame(gameId, pid).catch(() => {});
      } else {
        await api.removeRunningGame(gameId).catch(() => {});
      }
    }),
  );
}

// The share of the play done, 0..1, as the bar and the game's tile both show it; null off the road.
export function progressFraction(s: PlayState): number | null {
  return s.kind === "busy" ? s.overall : null;
}
