// The saved state (settings, installed games, account) and the player's sign-in.
import type { Api, AuthResult, InstalledGame, LocalState, MinecraftAccount, Settings } from "./bridge";
import type { Player } from "./play";

// Saves go out one after another, each with the state as it stands then, so two quick
// changes never overtake each other on the way to the file.
export class StateStore {
  private current: LocalState;
  private queue: Promise<unknown> = Promise.resolve();
  private listeners = new Set<(s: LocalState) => void>();

  constructor(
    initial: LocalState,
    private save: (s: LocalState) => Promise<unknown>,
  ) {
    this.current = initial;
  }

  get state(): LocalState {
    return this.current;
  }

  subscribe(fn: (s: LocalState) => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  // Takes the state as read at start, without writing it back.
  load(s: LocalState): void {
    this.current = s;
    for (const fn of this.listeners) fn(this.current);
  }

  // Applies a change and stores the result; rejects with the save's error text.
  update(change: (s: LocalState) => LocalState): Promise<void> {
    this.current = change(this.current);
    for (const fn of this.listeners) fn(this.current);
    const snapshot = this.current;
    const done = this.queue.then(() => this.save(snapshot));
    this.queue = done.catch(() => {});
    return done.then(() => undefined);
  }

  recordInstalled(game: InstalledGame): Promise<void> {
    return this.update((s) => ({
      ...s,
      installed_games: [...s.installed_games.filter((g) => g.game_id !== game.game_id), game],
    }));
  }
}

export function accountFrom(r: AuthResult): MinecraftAccount {
  return {
    uuid: r.uuid,
    username: r.username,
    access_token: r.access_token,
    encrypted_access_token: "",
    refresh_token: r.refresh_token,
    encrypted_refresh_token: "",
    has_profile: r.has_profile,
  };
}

// "checked": validated or refreshed in this run; "unchecked": not yet known (the service was
// unreachable); "expired": neither valid nor refreshable, a sign-in is needed.
export type AccountStatus = "checked" | "unchecked" | "expired";

export class Session {
  status: AccountStatus = "unchecked";
  private signingIn: Promise<Player> | null = null;
  private listeners = new Set<() => void>();

  constructor(
    private api: Pick<Api, "signIn" | "refresh" | "validate">,
    private store: StateStore,
  ) {}

  get account(): MinecraftAccount | null {
    return this.store.state.account;
  }

  get busy(): boolean {
    return this.signingIn !== null;
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private changed(): void {
    for (const fn of this.listeners) fn();
  }

  // At start: a saved account is validated, and refreshed when the token is no longer valid.
  async checkSaved(): Promise<void> {
    const a = this.account;
    if (!a) return;
    try {
      const v = a.access_token ? await this.api.validate(a.access_token) : null;
      if (v?.valid) {
        this.status = "checked";
        if (v.username && v.username !== a.username) {
          await this.store.update((s) => (s.account ? { ...s, account: { ...s.account, username: v.username } } : s));
        }
        this.changed();
        return;
      }
    } catch {
      // Unreachable: keep the account as it is and try again when it is needed.
      this.status = "unchecked";
      this.changed();
      return;
    }
    await this.tryRefresh();
  }

  private async tryRefresh(): Promise<boolean> {
    const a = this.account;
    if (!a?.refresh_token) {
      this.status = "expired";
      this.changed();
      return false;
    }
    try {
      const r = await this.api.refresh(a.refresh_token);
      await this.store.update((s) => ({ ...s, account: accountFrom(r) }));
      this.status = "checked";
      this.changed();
      return true;
    } catch {
      this.status = "expired";
      this.changed();
      return false;
    }
  }

  // The player for a launch: the saved account when it is usable, else a new sign-in.
  async ensurePlayer(): Promise<Player> {
    const a = this.account;
    if (a && a.access_token) {
      if (this.status === "checked") return a;
      if (this.status === "unchecked") {
        await this.checkSaved();
        const b = this.account;
        const after = this.status as AccountStatus;
        if (b && after !== "expired" && b.access_token) return b;
      }
    }
    return this.signIn();
  }

  // One sign-in at a time; a second caller waits for the same one.
  signIn(): Promise<Player> {
    if (this.signingIn) return this.signingIn;
    const run = (async () => {
      try {
        const r = await this.api.signIn();
        const account = accountFrom(r);
        this.status = "checked";
        await this.store.update((s) => ({ ...s, account }));
        return account;
      } finally {
        this.signingIn = null;
        this.changed();
      }
    })();
    this.signingIn = run;
    this.changed();
    return run;
  }

  async signOut(): Promise<void> {
    this.status = "unchecked";
    await this.store.update((s) => ({ ...s, account: null }));
    this.changed();
  }
}

// Settings as they are kept: the content service's address without the slashes that may end it
// (its paths are added after a slash of their own).
export function cleanSettings(s: Settings): Settings {
  return { ...s, api_base_url: s.api_base_url.trim().replace(/\/+$/, "") };
}

// Memory for the game: a quarter of the machine's, between 2 and 8 GiB, in steps of 256 MiB.
export function defaultRamMb(totalMb: number): number {
  const quarter = Math.floor(totalMb / 4 / 256) * 256;
  return Math.min(8192, Math.max(2048, quarter));
}
