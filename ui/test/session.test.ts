import assert from "node:assert/strict";
import { describe, it } from "node:test";
import type { AuthResult, LocalState } from "../src/bridge";
import { Session, StateStore, cleanSettings, defaultRamMb } from "../src/session";
import { FakeApi } from "./fakes";

const base = (): LocalState => ({
  settings: {
    api_base_url: "http://127.0.0.1:1",
    install_path: "",
    auto_update: true,
    minimize_to_tray: true,
    r2_public_url: "",
    language: "system",
  },
  installed_games: [],
  account: {
    uuid: "u",
    username: "Alex",
    access_token: "old",
    encrypted_access_token: "",
    refresh_token: "r1",
    encrypted_refresh_token: "",
    has_profile: true,
  },
});

const auth: AuthResult = { uuid: "u", username: "Alex", access_token: "new", refresh_token: "r2", has_profile: true };

function setup(state = base()) {
  const fake = new FakeApi();
  const saved: LocalState[] = [];
  const store = new StateStore(state, async (s) => {
    saved.push(s);
  });
  return { fake, saved, store, session: new Session(fake.api(), store) };
}

describe("the saved account at start", () => {
  it("a valid token is kept and nothing is written", async () => {
    const { fake, saved, session } = setup();
    fake.on("validate", () => ({ uuid: "u", username: "Alex", has_profile: true, valid: true }));
    await session.checkSaved();
    assert.equal(session.status, "checked");
    assert.deepEqual(saved, []);
    assert.deepEqual(fake.names(), ["validate"]);
  });

  it("an invalid token is refreshed and the new tokens saved", async () => {
    const { fake, saved, session } = setup();
    fake.on("validate", () => ({ uuid: "", username: "", has_profile: false, valid: false })).on("refresh", () => auth);
    await session.checkSaved();
    assert.equal(session.status, "checked");
    assert.deepEqual(fake.calls[1], { name: "refresh", args: ["r1"] });
    assert.equal(saved.at(-1)?.account?.access_token, "new");
    assert.equal(saved.at(-1)?.account?.refresh_token, "r2");
  });

  it("a failed refresh asks for a sign-in at the next play", async () => {
    const { fake, session } = setup();
    fake.on("validate", () => ({ valid: false })).failNext("refresh", "token request failed").on("signIn", () => auth);
    await session.checkSaved();
    assert.equal(session.status, "expired");
    const p = await session.ensurePlayer();
    assert.equal(p.access_token, "new");
    assert.ok(fake.names().includes("signIn"));
  });

  it("an unreachable service keeps the account and checks again when it is needed", async () => {
    const { fake, session, saved } = setup();
    fake.failNext("validate", "error sending request for url (x)");
    await session.checkSaved();
    assert.equal(session.status, "unchecked");
    assert.deepEqual(saved, []);
    fake.on("validate", () => ({ valid: true, username: "Alex" }));
    const p = await session.ensurePlayer();
    assert.equal(p.access_token, "old");
    assert.ok(!fake.names().includes("signIn"));
  });

  it("two sign-ins at once open one window", async () => {
    const s = base();
    s.account = null;
    const { fake, session } = setup(s);
    let release!: (r: AuthResult) => void;
    fake.on("signIn", () => new Promise((r) => (release = r)));
    const a = session.ensurePlayer();
    const b = session.ensurePlayer();
    await new Promise((r) => setTimeout(r, 0));
    release(auth);
    assert.deepEqual(await a, await b);
    assert.equal(fake.names().filter((n) => n === "signIn").length, 1);
  });
});

describe("the state store", () => {
  it("saves in order, each save the state as it stood, and replaces an installed game", async () => {
    const order: string[] = [];
    let first = true;
    const store = new StateStore(base(), async (s) => {
      if (first) {
        first = false;
        await new Promise((r) => setTimeout(r, 20)); // the first save is slow
      }
      order.push(s.installed_games.map((g) => g.version).join(","));
    });
    const g = { game_id: "a", name: "A", version: "1", install_path: "/a", exe_path: "" };
    const p1 = store.recordInstalled(g);
    const p2 = store.recordInstalled({ ...g, version: "2" });
    await Promise.all([p1, p2]);
    assert.deepEqual(order, ["1", "2"]);
    assert.deepEqual(store.state.installed_games, [{ ...g, version: "2" }]);
  });

  it("a failed save rejects with its text and later saves still go out", async () => {
    let fail = true;
    const store = new StateStore(base(), async () => {
      if (fail) {
        fail = false;
        throw "disk full";
      }
    });
    await assert.rejects(store.update((s) => s), (e) => e === "disk full");
    await store.update((s) => s);
  });
});

describe("game memory", () => {
  const cases: [number, number][] = [
    [0, 2048],
    [4096, 2048],
    [16384, 4096],
    [15900, 3840],
    [65536, 8192],
  ];
  for (const [total, want] of cases) it(`${total} MiB -> ${want}`, () => assert.equal(defaultRamMb(total), want));
});

describe("settings as they are kept", () => {
  it("keep the content service's address without the slashes that end it, and the rest as given", () => {
    const settings = base().settings;
    for (const [given, kept] of [
      ["http://127.0.0.1:18480/api/", "http://127.0.0.1:18480/api"],
      ["http://127.0.0.1:18480/api//", "http://127.0.0.1:18480/api"],
      [" https://example.org/api ", "https://example.org/api"],
      ["https://example.org/api", "https://example.org/api"],
      ["", ""],
    ]) {
      assert.deepEqual(cleanSettings({ ...settings, api_base_url: given, r2_public_url: "http://f/" }), {
        ...settings,
        api_base_url: kept,
        r2_public_url: "http://f/",
      });
    }
  });
});
