// The page's live state as signals, and the actions the screens call.
import { batch, computed, signal } from "@preact/signals";
import {
  api,
  errorText,
  listen,
  type Announcement,
  type Game,
  type GameVersion,
  type LaunchMode,
  type LauncherVersionInfo,
  type LocalState,
  type Notification,
  type Settings,
} from "./bridge";
import { describeFailure, type Failure, type FailureContext } from "./display";
import { message, resolveLanguage, type Language, type MessageKey } from "./i18n";
import { Roads, restoreRunning, type PlayState } from "./play";
import { Session, StateStore, cleanSettings, defaultRamMb } from "./session";
import { isNewer, pickPlatform } from "./update";

const DEFAULT_SETTINGS: Settings = {
  api_base_url: "",
  install_path: "",
  auto_update: true,
  minimize_to_tray: true,
  r2_public_url: "",
  language: "system",
};

const RAM_KEY = "ostrel.ramMb";
const READ_KEY = "ostrel.readNotifications";
const BUILT_VERSION = "2.1.0";

function systemLanguages(): readonly string[] {
  if (typeof navigator === "undefined") return [];
  return navigator.languages?.length ? navigator.languages : [navigator.language];
}

function storage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

// ---- state ----
export const localState = signal<LocalState>({ settings: DEFAULT_SETTINGS, installed_games: [], account: null });
export const ready = signal(false);
export const lang = computed<Language>(() => resolveLanguage(localState.value.settings.language, systemLanguages()));
export const t = (key: MessageKey, ...args: (string | number)[]) => message(lang.value, key, ...args);
export const describe = (context: FailureContext, text: string): Failure => describeFailure(lang.value, context, text);

export const pathSep = signal("/");
export const defaultInstallPath = signal("");
export const totalMemoryMb = signal(0);
export const ramMb = signal(4096);

export const games = signal<Game[] | null>(null);
export const loadError = signal<string | null>(null);
export const catalogueLoading = signal(false);
export const selectedGameId = signal<string | null>(null);
export const selectedGame = computed(() => games.value?.find((g) => g.id === selectedGameId.value) ?? null);
export const modes = signal<Record<string, LaunchMode[] | string>>({}); // list, or the error text
export const selectedModeId = signal<Record<string, number>>({});
export const versions = signal<Record<number, GameVersion[] | string>>({});
export const selectedVersionId = signal<Record<number, string>>({});
export const announcements = signal<Announcement[]>([]);
export const newsError = signal<string | null>(null);
export const notifications = signal<Notification[]>([]);
export const readNotifications = signal<string[]>([]);
export const unreadCount = computed(
  () => notifications.value.filter((n) => !readNotifications.value.includes(n.id)).length,
);
export const playStates = signal<Record<string, PlayState>>({});
export const accountTick = signal(0);
export const playerHead = signal<string | null>(null);
export const signInError = signal<string | null>(null);
export const settingsOpen = signal(false);
export const bellOpen = signal(false);

export type UpdateState =
  | { kind: "none" }
  | { kind: "available"; info: LauncherVersionInfo }
  | { kind: "downloading"; info: LauncherVersionInfo; downloaded: number; total: number }
  | { kind: "ready"; info: LauncherVersionInfo; path: string }
  | { kind: "failed"; info: LauncherVersionInfo; error: string };
export const update = signal<UpdateState>({ kind: "none" });

// ---- services ----
export const store = new StateStore(localState.value, (s) => api.saveLocalState(s));
store.subscribe((s) => (localState.value = s));
export const session = new Session(api, store);
session.subscribe(() => {
  accountTick.value++;
  refreshHead();
});

export const roads = new Roads(
  {
  api,
  ensurePlayer: () => session.ensurePlayer(),
  recordInstalled: (g) => store.recordInstalled(g),
  apiBase: () => localState.value.settings.api_base_url,
  installRoot: () => localState.value.settings.install_path || defaultInstallPath.value,
  pathSeparator: () => pathSep.value,
  ramMb: () => ramMb.value,
  language: () => lang.value,
  noConfigText: () => t("error.noConfig"),
  },
  (r) => {
    r.subscribe((s) => (playStates.value = { ...playStates.value, [r.gameId]: s }));
  },
);

export const road = (gameId: string) => roads.get(gameId);

let headFor = "";
function refreshHead(): void {
  const a = store.state.account;
  const uuid = a?.uuid ?? "";
  if (uuid === headFor) return;
  headFor = uuid;
  playerHead.value = null;
  if (!uuid) return;
  api
    .playerHead(uuid)
    .then((url) => {
      if (headFor === uuid) playerHead.value = url;
    })
    .catch(() => {});
}

// ---- content ----
function contentArgs() {
  const s = localState.value.settings;
  return { base: s.api_base_url, r2: s.r2_public_url, lang: lang.value };
}

// Only the latest load shows: a slow answer for an older address never overwrites a newer one.
let catalogueLoad = 0;

export async function loadCatalogue(): Promise<void> {
  const { base, r2, lang: l } = contentArgs();
  const load = ++catalogueLoad;
  const current = () => load === catalogueLoad;
  catalogueLoading.value = true;
  try {
    const list = await api.games(base, l, r2);
    if (!current()) return;
    batch(() => {
      catalogueLoading.value = false;
      loadError.value = null;
      games.value = list;
      modes.value = {};
      versions.value = {};
      if (!list.some((g) => g.id === selectedGameId.value)) selectedGameId.value = list[0]?.id ?? null;
    });
    if (selectedGameId.value) void loadModes(selectedGameId.value);
  } catch (e) {
    if (!current()) return;
    batch(() => {
      catalogueLoading.value = false;
      loadError.value = errorText(e);
      if (games.value === null) games.value = [];
    });
  }
  void loadNews(base, l, r2, current);
}

// Announcements and notifications; a failure of either shows in the news with Retry.
async function loadNews(base: string, l: string, r2: string, current: () => boolean = () => true): Promise<void> {
  const [a, n] = await Promise.allSettled([api.announcements(base, l, r2), api.notifications(base, l, r2)]);
  if (!current()) return;
  batch(() => {
    if (a.status === "fulfilled") announcements.value = a.value;
    if (n.status === "fulfilled") notifications.value = n.value;
    const failed = a.status === "rejected" ? a.reason : n.status === "rejected" ? n.reason : null;
    newsError.value = failed === null ? null : errorText(failed);
  });
}

export function retryNews(): Promise<void> {
  const { base, r2, lang: l } = contentArgs();
  // A newer catalogue load (another address or language) wins over this retry's answer.
  const load = catalogueLoad;
  return loadNews(base, l, r2, () => load === catalogueLoad);
}

export async function loadModes(gameId: string): Promise<void> {
  const { base, r2, lang: l } = contentArgs();
  try {
    const list = await api.launchModes(base, gameId, l, r2);
    modes.value = { ...modes.value, [gameId]: list };
    const chosen = selectedModeId.value[gameId];
    const mode = list.find((m) => m.id === chosen) ?? list[0];
    if (mode) {
      selectedModeId.value = { ...selectedModeId.value, [gameId]: mode.id };
      await loadVersions(mode.id);
    }
  } catch (e) {
    modes.value = { ...modes.value, [gameId]: errorText(e) };
  }
}

export async function loadVersions(tagId: number): Promise<void> {
  const { base } = contentArgs();
  try {
    const list = await api.versions(base, tagId);
    versions.value = { ...versions.value, [tagId]: list };
    const chosen = selectedVersionId.value[tagId];
    const v = list.find((x) => x.id === chosen) ?? list.find((x) => x.is_latest) ?? list[0];
    if (v) selectedVersionId.value = { ...selectedVersionId.value, [tagId]: v.id };
  } catch (e) {
    versions.value = { ...versions.value, [tagId]: errorText(e) };
  }
}

export function selectGame(id: string): void {
  selectedGameId.value = id;
  if (!(id in modes.value)) void loadModes(id);
}

export function selectMode(gameId: string, tagId: number): void {
  selectedModeId.value = { ...selectedModeId.value, [gameId]: tagId };
  if (!(tagId in versions.value)) void loadVersions(tagId);
}

export function selectVersion(tagId: number, versionId: string): void {
  selectedVersionId.value = { ...selectedVersionId.value, [tagId]: versionId };
}

// ---- account ----
export function signIn(): void {
  signInError.value = null;
  session.signIn().catch((e) => (signInError.value = errorText(e)));
}

// ---- notifications ----
export function markNotificationsRead(): void {
  const ids = [...new Set([...readNotifications.value, ...notifications.value.map((n) => n.id)])];
  readNotifications.value = ids;
  storage()?.setItem(READ_KEY, JSON.stringify(ids.slice(-500)));
}

// ---- settings ----
export async function saveSettings(edited: Settings, ram: number): Promise<void> {
  const before = localState.value.settings;
  const next = cleanSettings(edited);
  ramMb.value = ram;
  storage()?.setItem(RAM_KEY, String(ram));
  await store.update((s) => ({ ...s, settings: next }));
  if (before.language !== next.language) void syncTray();
  if (before.api_base_url !== next.api_base_url) forgetContentFailures();
  if (
    before.language !== next.language ||
    before.api_base_url !== next.api_base_url ||
    before.r2_public_url !== next.r2_public_url
  ) {
    void loadCatalogue();
  }
}

// What failed at the content service's old address says nothing about its new one.
function forgetContentFailures(): void {
  // A mode's or version's list, or the text of its failed load.
  const loaded = <M extends Record<string | number, unknown>>(m: M) =>
    Object.fromEntries(Object.entries(m).filter(([, v]) => typeof v !== "string")) as M;
  batch(() => {
    loadError.value = null;
    newsError.value = null;
    modes.value = loaded(modes.value);
    versions.value = loaded(versions.value);
  });
  roads.dismissFailures("sync");
}

export async function syncTray(): Promise<void> {
  document.documentElement.lang = lang.value;
  await api.updateTrayMenu(t("tray.show"), t("tray.quit")).catch(() => {});
}

// ---- window ----
// Close hides to the tray only where a tray host shows the icon that brings the window back;
// elsewhere it minimises, so the window is never lost.
export async function closeWindow(): Promise<void> {
  if (!localState.value.settings.minimize_to_tray) {
    await api.closeWindow().catch(() => {});
    return;
  }
  const shown = await api.trayIconShown().catch(() => null);
  if (shown) await api.hideWindow().catch(() => {});
  else await api.minimizeWindow().catch(() => {});
}

// ---- launcher update ----
export async function checkUpdate(): Promise<void> {
  const s = localState.value.settings;
  let info: LauncherVersionInfo | null;
  try {
    info = await api.launcherVersion(s.api_base_url, s.r2_public_url);
  } catch {
    return;
  }
  if (!info) return;
  const current = await api.appVersion().catch(() => BUILT_VERSION);
  if (!isNewer(info.version, current)) return;
  update.value = { kind: "available", info };
  if (s.auto_update) void downloadUpdate();
}

export async function downloadUpdate(): Promise<void> {
  const u = update.value;
  if (u.kind !== "available" && u.kind !== "failed") return;
  const info = u.info;
  const p = pickPlatform(info.platforms, pathSep.value);
  if (!p) {
    update.value = { kind: "failed", info, error: "no download for this platform" };
    return;
  }
  update.value = { kind: "downloading", info, downloaded: 0, total: p.file_size };
  try {
    const path = await api.downloadLauncherUpdate(p.download_url, p.file_size, p.r2_hash);
    update.value = { kind: "ready", info, path };
  } catch (e) {
    update.value = { kind: "failed", info, error: errorText(e) };
  }
}

export async function installUpdate(): Promise<void> {
  const u = update.value;
  if (u.kind !== "ready") return;
  try {
    await api.installLauncherUpdate(u.path);
  } catch (e) {
    update.value = { kind: "failed", info: u.info, error: errorText(e) };
  }
}

// ---- start ----
export async function start(): Promise<void> {
  // The first commands go out before anything else: the catalogue needs only the saved settings,
  // and is asked for as soon as they come.
  const stateAnswer = api.localState().catch(() => null);
  const others = Promise.all([
    api.pathSeparator().catch(() => "/"),
    api.defaultInstallPath().catch(() => ""),
    api.totalMemory().catch(() => 0),
  ]);
  listen("mc-install-progress", (p) => roads.installProgress(p));
  listen("sync-progress", (p) => roads.syncProgress(p));
  listen("game-exited", (p) => roads.exited(p));
  listen("launcher-update-progress", (p) => {
    const u = update.value;
    if (u.kind === "downloading") update.value = { ...u, downloaded: p.downloaded, total: p.total || u.total };
  });

  const saved = storage()?.getItem(READ_KEY);
  if (saved) {
    try {
      const ids = JSON.parse(saved);
      if (Array.isArray(ids)) readNotifications.value = ids.filter((x) => typeof x === "string");
    } catch {
      // a damaged list only means notifications show as unread again
    }
  }

  const state = await stateAnswer;
  if (state) store.load(state);
  const catalogue = loadCatalogue();
  const [sep, installDefault, total] = await others;
  batch(() => {
    pathSep.value = sep;
    defaultInstallPath.value = installDefault;
    totalMemoryMb.value = total;
    const stored = Number(storage()?.getItem(RAM_KEY));
    ramMb.value = Number.isInteger(stored) && stored >= 512 ? stored : defaultRamMb(total);
  });
  ready.value = true;
  void syncTray();
  refreshHead();
  void session.checkSaved();
  void restoreRunning(roads, api).catch(() => {});
  await catalogue;
  void checkUpdate();
}
