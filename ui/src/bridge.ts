// The one way to the native side: commands (invoke), events (listen), the records they carry.
// Nothing else in the page knows how a call reaches the program.

// ---- Records (as the native side writes them) ----

export interface Settings {
  api_base_url: string;
  install_path: string;
  auto_update: boolean;
  minimize_to_tray: boolean;
  r2_public_url: string;
  language: string;
}

export interface InstalledGame {
  game_id: string;
  name: string;
  version: string;
  install_path: string;
  exe_path: string;
}

export interface MinecraftAccount {
  uuid: string;
  username: string;
  access_token: string;
  encrypted_access_token: string;
  refresh_token: string;
  encrypted_refresh_token: string;
  has_profile: boolean;
}

export interface LocalState {
  settings: Settings;
  installed_games: InstalledGame[];
  account: MinecraftAccount | null;
}

export interface Game {
  id: string;
  group_id: number | null;
  name: string;
  description: string;
  cover_image_url: string;
  hero_image_url: string;
  status: string;
  online_count: number | null;
  is_online: boolean | null;
  requires_whitelist: boolean | null;
  social_links: unknown;
}

export interface LaunchMode {
  id: number;
  name: string;
  image: string;
}

export interface GameVersion {
  id: string;
  game_id: string;
  version: string;
  release_notes: string;
  download_url: string;
  file_size: number;
  checksum: string;
  is_latest: boolean;
  minecraft_config: unknown;
  server_list: unknown;
}

export interface Announcement {
  id: string;
  title: string;
  content: string;
  image_url: string;
  game_id: string | null;
  date: string | null;
  category: string | null;
}

export interface Notification {
  id: string;
  title: string;
  message: string;
  notification_type: string;
  created_at: string;
  game_id: string | null;
  image_url: string | null;
}

export interface PlatformDownload {
  platform: string;
  download_url: string;
  r2_hash: string;
  signature: string;
  file_size: number;
}

export interface LauncherVersionInfo {
  version: number;
  release_notes: string;
  platforms: PlatformDownload[];
}

export interface AuthResult {
  uuid: string;
  username: string;
  access_token: string;
  refresh_token: string;
  has_profile: boolean;
}

export interface TokenValidation {
  uuid: string;
  username: string;
  has_profile: boolean;
  valid: boolean;
}

export interface SyncResult {
  downloaded: number;
  deleted: number;
  skipped: number;
}

export type RunningGames = Record<string, number>;

// ---- Events ----

export interface Events {
  "download-progress": { game_id: string; downloaded: number; total: number };
  "launcher-update-progress": { downloaded: number; total: number };
  "sync-progress": { game_id: string; current: number; total: number; file_path: string };
  "mc-install-progress": { stage: string; current: number; total: number; detail: string };
  "game-exited": { game_id: string };
}

// ---- Commands: arguments and answers ----

type NoArgs = Record<string, never>;

export interface Commands {
  get_total_memory: { args: NoArgs; result: number };
  get_default_install_path: { args: NoArgs; result: string };
  get_path_separator: { args: NoArgs; result: string };
  update_tray_menu: { args: { showLabel: string; quitLabel: string }; result: null };
  get_local_state: { args: NoArgs; result: LocalState };
  save_local_state: { args: { state: LocalState }; result: null };
  fetch_games: { args: { apiBase: string; lang: string; r2PublicUrl: string }; result: Game[] };
  fetch_launch_modes: {
    args: { apiBase: string; gameId: string; lang: string; r2PublicUrl: string };
    result: LaunchMode[];
  };
  fetch_versions: { args: { apiBase: string; tagId: number }; result: GameVersion[] };
  fetch_announcements: { args: { apiBase: string; lang: string; r2PublicUrl: string }; result: Announcement[] };
  fetch_notifications: { args: { apiBase: string; lang: string; r2PublicUrl: string }; result: Notification[] };
  fetch_launcher_version: { args: { apiBase: string; r2PublicUrl: string }; result: LauncherVersionInfo | null };
  start_download: { args: { gameId: string; url: string; dest: string }; result: null };
  sync_files: {
    args: { apiBase: string; gameId: string; versionId: string; installPath: string };
    result: SyncResult;
  };
  download_launcher_update: { args: { url: string; fileSize: number; expectedHash: string }; result: string };
  install_launcher_update: { args: { path: string }; result: null };
  ms_auth_start: { args: NoArgs; result: AuthResult };
  ms_auth_exchange: { args: { code: string }; result: AuthResult };
  ms_auth_refresh: { args: { refreshToken: string }; result: AuthResult };
  validate_token: { args: { accessToken: string }; result: TokenValidation };
  fetch_player_head: { args: { uuid: string }; result: string };
  install_minecraft: { args: { mcVersion: string; installPath: string }; result: null };
  install_forge: { args: { mcVersion: string; forgeVersion: string; installPath: string }; result: null };
  install_fabric: { args: { mcVersion: string; loaderVersion: string; installPath: string }; result: null };
  ensure_java: { args: { javaMajor: number; installPath: string }; result: string };
  launch_minecraft: {
    args: {
      gameId: string;
      mcVersion: string;
      loader: string;
      loaderVersion: string;
      javaPath: string;
      installPath: string;
      playerName: string;
      playerUuid: string;
      accessToken: string;
      ramMb: number;
      serverListJson: string;
      launcherLang: string;
    };
    result: number;
  };
  launch_game: { args: { exePath: string }; result: number };
  kill_game: { args: { pid: number }; result: null };
  check_process_alive: { args: { pid: number }; result: boolean };
  monitor_running_game: { args: { gameId: string; pid: number }; result: null };
  get_running_games: { args: NoArgs; result: RunningGames };
  save_running_game: { args: { gameId: string; pid: number }; result: null };
  remove_running_game: { args: { gameId: string }; result: null };
  // Plug-in commands the page may call.
  "plugin:window|minimize": { args: { label: string }; result: null };
  "plugin:window|close": { args: { label: string }; result: null };
  "plugin:window|hide": { args: { label: string }; result: null };
  "plugin:window|start_dragging": { args: { label: string }; result: null };
  // The tray icon's id while a tray host shows it; null where none does.
  "plugin:tray|get_by_id": { args: { id: string }; result: string | null };
  "plugin:dialog|open": {
    args: { directory: boolean; multiple: boolean; title?: string; defaultPath?: string };
    result: string | string[] | null;
  };
  "plugin:opener|open_url": { args: { url: string }; result: null };
  "plugin:app|version": { args: NoArgs; result: string };
}

export type CommandName = keyof Commands;
export type ArgsOf<K extends CommandName> = Commands[K]["args"];
export type ResultOf<K extends CommandName> = Commands[K]["result"];

// ---- Transport ----

export interface Host {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(name: string, handler: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    __OSTREL__?: Host;
  }
}

let installed: Host | null = null;

// Tests (and nothing else) hand in their own host.
export function useHost(host: Host | null): void {
  installed = host;
}

function host(): Host {
  if (installed) return installed;
  const w = typeof window === "undefined" ? undefined : window.__OSTREL__;
  if (!w) throw new Error("the launcher's native bridge is missing");
  return w;
}

// A rejection always carries the bare error text the command answered.
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === "object" && "message" in e && typeof (e as { message: unknown }).message === "string") {
    return (e as { message: string }).message;
  }
  return String(e);
}

export async function invoke<K extends CommandName>(name: K, args: ArgsOf<K>): Promise<ResultOf<K>> {
  try {
    return (await host().invoke(name, args as Record<string, unknown>)) as ResultOf<K>;
  } catch (e) {
    throw errorText(e);
  }
}

export function listen<E extends keyof Events>(name: E, handler: (payload: Events[E]) => void): () => void {
  return host().listen(name, (p) => handler(p as Events[E]));
}

// The calls the page makes, with their argument records spelled out once.
export const api = {
  totalMemory: () => invoke("get_total_memory", {}),
  defaultInstallPath: () => invoke("get_default_install_path", {}),
  pathSeparator: () => invoke("get_path_separator", {}),
  updateTrayMenu: (showLabel: string, quitLabel: string) => invoke("update_tray_menu", { showLabel, quitLabel }),
  localState: () => invoke("get_local_state", {}),
  saveLocalState: (state: LocalState) => invoke("save_local_state", { state }),
  games: (apiBase: string, lang: string, r2PublicUrl: string) => invoke("fetch_games", { apiBase, lang, r2PublicUrl }),
  launchModes: (apiBase: string, gameId: string, lang: string, r2PublicUrl: string) =>
    invoke("fetch_launch_modes", { apiBase, gameId, lang, r2PublicUrl }),
  versions: (apiBase: string, tagId: number) => invoke("fetch_versions", { apiBase, tagId }),
  announcements: (apiBase: string, lang: string, r2PublicUrl: string) =>
    invoke("fetch_announcements", { apiBase, lang, r2PublicUrl }),
  notifications: (apiBase: string, lang: string, r2PublicUrl: string) =>
    invoke("fetch_notifications", { apiBase, lang, r2PublicUrl }),
  launcherVersion: (apiBase: string, r2PublicUrl: string) => invoke("fetch_launcher_version", { apiBase, r2PublicUrl }),
  download: (gameId: string, url: string, dest: string) => invoke("start_download", { gameId, url, dest }),
  syncFiles: (apiBase: string, gameId: string, versionId: string, installPath: string) =>
    invoke("sync_files", { apiBase, gameId, versionId, installPath }),
  downloadLauncherUpdate: (url: string, fileSize: number, expectedHash: string) =>
    invoke("download_launcher_update", { url, fileSize, expectedHash }),
  installLauncherUpdate: (path: string) => invoke("install_launcher_update", { path }),
  signIn: () => invoke("ms_auth_start", {}),
  exchangeCode: (code: string) => invoke("ms_auth_exchange", { code }),
  refresh: (refreshToken: string) => invoke("ms_auth_refresh", { refreshToken }),
  validate: (accessToken: string) => invoke("validate_token", { accessToken }),
  playerHead: (uuid: string) => invoke("fetch_player_head", { uuid }),
  installMinecraft: (mcVersion: string, installPath: string) => invoke("install_minecraft", { mcVersion, installPath }),
  installForge: (mcVersion: string, forgeVersion: string, installPath: string) =>
    invoke("install_forge", { mcVersion, forgeVersion, installPath }),
  installFabric: (mcVersion: string, loaderVersion: string, installPath: string) =>
    invoke("install_fabric", { mcVersion, loaderVersion, installPath }),
  ensureJava: (javaMajor: number, installPath: string) => invoke("ensure_java", { javaMajor, installPath }),
  launchMinecraft: (args: ArgsOf<"launch_minecraft">) => invoke("launch_minecraft", args),
  launchGame: (exePath: string) => invoke("launch_game", { exePath }),
  killGame: (pid: number) => invoke("kill_game", { pid }),
  processAlive: (pid: number) => invoke("check_process_alive", { pid }),
  monitorRunningGame: (gameId: string, pid: number) => invoke("monitor_running_game", { gameId, pid }),
  runningGames: () => invoke("get_running_games", {}),
  saveRunningGame: (gameId: string, pid: number) => invoke("save_running_game", { gameId, pid }),
  removeRunningGame: (gameId: string) => invoke("remove_running_game", { gameId }),
  minimizeWindow: () => invoke("plugin:window|minimize", { label: "main" }),
  closeWindow: () => invoke("plugin:window|close", { label: "main" }),
  hideWindow: () => invoke("plugin:window|hide", { label: "main" }),
  trayIconShown: () => invoke("plugin:tray|get_by_id", { id: "main" }),
  pickFolder: (title: string, defaultPath: string) =>
    invoke("plugin:dialog|open", { directory: true, multiple: false, title, defaultPath }),
  openUrl: (url: string) => invoke("plugin:opener|open_url", { url }),
  appVersion: () => invoke("plugin:app|version", {}),
};

export type Api = typeof api;
