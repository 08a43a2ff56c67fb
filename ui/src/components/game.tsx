// The game rail, the selected game (banner, modes, versions, play) and the news.
import type { Game, GameVersion } from "../bridge";
import { categoryText, formatDate, progressDetail, progressLabel } from "../display";
import {
  announcements,
  catalogueLoading,
  describe,
  games,
  lang,
  loadCatalogue,
  loadError,
  loadModes,
  loadVersions,
  localState,
  modes,
  newsError,
  playStates,
  retryNews,
  road,
  selectGame,
  selectMode,
  selectVersion,
  selectedGame,
  selectedGameId,
  selectedModeId,
  selectedVersionId,
  signIn,
  signInError,
  t,
  versions,
} from "../model";
import { progressFraction, type PlayState } from "../play";
import { Account, UpdateBox } from "./chrome";
import { FailureBanner, Picture, ProgressBar, formatSize } from "./common";

function stateOf(gameId: string): PlayState {
  return playStates.value[gameId] ?? { kind: "idle" };
}

function railStatus(s: PlayState): string | null {
  if (s.kind === "running") return t("play.running");
  // The same figure as the bar's.
  if (s.kind === "busy") return `${Math.round((progressFraction(s) ?? 0) * 100)}%`;
  if (s.kind === "failed") return "!";
  return null;
}

export function Rail() {
  const list = games.value;
  return (
    <nav class="rail" aria-label={t("rail.label")}>
      <ul class="tiles">
        {(list ?? []).map((g) => {
          const s = stateOf(g.id);
          const status = railStatus(s);
          const selected = g.id === selectedGameId.value;
          return (
            <li key={g.id}>
              <button
                class={selected ? "tile selected" : "tile"}
                data-game={g.id}
                aria-current={selected ? "true" : undefined}
                aria-label={g.name}
                onClick={() => selectGame(g.id)}
              >
                <span class="tile-cover-wrap">
                  <Picture src={g.cover_image_url} name={g.name} class="tile-cover" alt="" />
                  {status && <span class={`tile-state tile-${s.kind}`}>{status}</span>}
                </span>
                <span class="tile-text">
                  <span class="tile-name">{g.name}</span>
                  <span class="tile-online">
                    <span class={g.is_online ? "dot on" : "dot"} aria-hidden="true" />
                    {g.is_online ? t("rail.online", g.online_count ?? 0) : t("rail.offline")}
                  </span>
                </span>
              </button>
            </li>
          );
        })}
      </ul>
      <div class="rail-foot">
        <UpdateBox />
        <Account />
      </div>
    </nav>
  );
}

// The play button (or Running with Stop): one size whatever the state, so the row never moves.
function PlayButton(props: { game: Game; version: GameVersion | null }) {
  const { game, version } = props;
  const s = stateOf(game.id);
  const r = road(game.id);
  return (
    <div class="play-area">
      {s.kind === "running" ? (
        <div class="play-row">
          <span class="running" id="running">
            <span class="dot on" aria-hidden="true" />
            {t("play.running")}
          </span>
          <button class="btn danger" id="stop" onClick={() => void r.stop().catch(() => {})}>
            {t("play.stop")}
          </button>
        </div>
      ) : (
        <button
          class="btn play"
          id="play"
          disabled={!version || s.kind === "busy"}
          onClick={() => version && void r.play(game, version)}
        >
          {s.kind === "busy" ? t("play.preparing") : t("play.play")}
        </button>
      )}
    </div>
  );
}

// The place under the play row kept for the road's progress or failure (and for a failed load
// of the modes or versions), so that neither moves anything when it appears.
function StatusSlot(props: {
  game: Game;
  tagId: number | undefined;
  versionList: GameVersion[] | string | undefined;
  version: GameVersion | null;
}) {
  const { game, tagId, versionList, version } = props;
  const s = stateOf(game.id);
  const r = road(game.id);
  const gameModes = modes.value[game.id];
  let content = null;
  if (s.kind === "failed") {
    content = (
      <FailureBanner
        id="play-failure"
        failure={describe(s.step, s.error)}
        onRetry={() => r.retry()}
        retryId="retry"
        onDismiss={() => r.dismiss()}
      />
    );
  } else if (s.kind === "busy") {
    const label = progressLabel(lang.value, s);
    const detail = progressDetail(lang.value, s);
    content = (
      <div class="progress" aria-live="polite">
        <span class="progress-label" id="play-progress">
          {label}
        </span>
        <span class="progress-detail muted">{detail ?? ""}</span>
        <ProgressBar fraction={progressFraction(s)} label={label} moving />
      </div>
    );
  } else if (typeof gameModes === "string") {
    content = <FailureBanner id="modes-failure" failure={describe("modes", gameModes)} onRetry={() => loadModes(game.id)} />;
  } else if (typeof versionList === "string" && tagId !== undefined) {
    content = (
      <FailureBanner id="versions-failure" failure={describe("versions", versionList)} onRetry={() => loadVersions(tagId)} />
    );
  } else if (version?.release_notes) {
    content = (
      <details class="notes">
        <summary>{t("game.releaseNotes")}</summary>
        <p>{version.release_notes}</p>
      </details>
    );
  }
  return <div class="status-slot">{content}</div>;
}

function News() {
  const list = announcements.value;
  const g = selectedGame.value;
  const shown = list.filter((a) => !a.game_id || !g || a.game_id === String(g.group_id));
  return (
    <section class="news" aria-label={t("news.title")}>
      <h2>{t("news.title")}</h2>
      {newsError.value && loadError.value === null && (
        <FailureBanner id="news-failure" failure={describe("news", newsError.value)} onRetry={retryNews} />
      )}
      {shown.length === 0 ? (
        <p class="muted">{t("news.empty")}</p>
      ) : (
        <ul class="cards">
          {shown.map((a) => (
            <li key={a.id} class="card">
              {a.image_url && <Picture src={a.image_url} name={a.title} class="card-image" alt="" />}
              <div class="card-body">
                {a.category && <span class="tag category">{categoryText(lang.value, a.category)}</span>}
                <h3>{a.title}</h3>
                <p>{a.content}</p>
                {a.date && (
                  <time class="muted" dateTime={a.date}>
                    {formatDate(lang.value, a.date)}
                  </time>
                )}
              </div>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function MainContent() {
  const list = games.value;
  if (list === null) return <main class="main center muted">{t("game.loading")}</main>;
  const error = loadError.value;
  const game = selectedGame.value;
  if (!game) {
    return (
      <main class="main center">
        {error ? (
          <FailureBanner id="load-failure" failure={describe("catalogue", error)} onRetry={loadCatalogue} />
        ) : (
          <p class="muted">{catalogueLoading.value ? t("game.loading") : t("game.noGames")}</p>
        )}
      </main>
    );
  }
  const gameModes = modes.value[game.id];
  const tagId = selectedModeId.value[game.id];
  const versionList = tagId === undefined ? undefined : versions.value[tagId];
  const versionId = tagId === undefined ? undefined : selectedVersionId.value[tagId];
  const version = Array.isArray(versionList) ? (versionList.find((v) => v.id === versionId) ?? null) : null;
  const installed = localState.value.installed_games.find((i) => i.game_id === game.id);
  return (
    <main class="main">
      <section class="hero">
        <Picture src={game.hero_image_url} name={game.name} class="hero-image" alt="" />
        <div class="hero-text">
          <h1 id="game-name">{game.name}</h1>
          {game.requires_whitelist && <span class="tag whitelist">{t("game.whitelist")}</span>}
          <p class="description">{game.description}</p>
        </div>
      </section>
      <section class="controls">
        <div class="modes" role="tablist" aria-label={t("game.modes")}>
          {(Array.isArray(gameModes) ? gameModes : []).map((m) => (
            <button
              key={m.id}
              role="tab"
              class={m.id === tagId ? "mode selected" : "mode"}
              aria-selected={m.id === tagId}
              data-mode={m.id}
              onClick={() => selectMode(game.id, m.id)}
            >
              {m.name}
            </button>
          ))}
        </div>
        <div class="version-row">
          <label class="version-picker">
            <span>{t("game.version")}</span>
            <select
              id="version"
              disabled={!Array.isArray(versionList) || versionList.length === 0}
              value={versionId ?? ""}
              onChange={(e) => tagId !== undefined && selectVersion(tagId, (e.target as HTMLSelectElement).value)}
            >
              {Array.isArray(versionList) &&
                versionList.map((v) => (
                  <option key={v.id} value={v.id}>
                    {v.is_latest ? `${v.version} (${t("game.latest")})` : v.version}
                  </option>
                ))}
            </select>
          </label>
          {version && <span class="muted">{t("game.size", formatSize(version.file_size))}</span>}
          {installed && (
            <span class="muted installed" title={t("game.installed", installed.version)}>
              {t("game.installed", installed.version)}
            </span>
          )}
          {Array.isArray(versionList) && versionList.length === 0 && <span class="muted">{t("game.noVersions")}</span>}
          <PlayButton game={game} version={version} />
        </div>
        <StatusSlot game={game} tagId={tagId} versionList={versionList} version={version} />
      </section>
      <News />
    </main>
  );
}

// Failures that concern the whole page float over the foot of the main area, moving nothing.
function Notices() {
  const loadFailed = loadError.value !== null && selectedGame.value !== null;
  const signInFailed = signInError.value;
  if (!loadFailed && !signInFailed) return null;
  return (
    <div class="notices">
      {loadFailed && (
        <FailureBanner
          id="load-failure"
          failure={describe("catalogue", loadError.value!)}
          onRetry={loadCatalogue}
          onDismiss={() => (loadError.value = null)}
        />
      )}
      {signInFailed && (
        <FailureBanner
          id="sign-in-failure"
          failure={describe("signIn", signInFailed)}
          onRetry={signIn}
          onDismiss={() => (signInError.value = null)}
        />
      )}
    </div>
  );
}

export function GamePanel() {
  return (
    <div class="main-wrap">
      <MainContent />
      <Notices />
    </div>
  );
}
