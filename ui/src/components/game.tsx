// The game rail, the selected game (banner, modes, versions, play) and the news.
import type { Game, GameVersion } from "../bridge";
import type { MessageKey } from "../i18n";
import {
  announcements,
  games,
  loadCatalogue,
  loadError,
  localState,
  modes,
  playStates,
  road,
  selectGame,
  selectMode,
  selectVersion,
  selectedGame,
  selectedGameId,
  selectedModeId,
  selectedVersionId,
  t,
  versions,
} from "../model";
import { progressFraction, type PlayState } from "../play";
import { Picture, ProgressBar, formatSize } from "./common";

function stateOf(gameId: string): PlayState {
  return playStates.value[gameId] ?? { kind: "idle" };
}

function railStatus(s: PlayState): string | null {
  if (s.kind === "running") return t("play.running");
  if (s.kind === "busy") {
    const f = progressFraction(s);
    return f === null ? "…" : `${Math.round(f * 100)}%`;
  }
  if (s.kind === "failed") return "!";
  return null;
}

export function Rail() {
  const list = games.value;
  return (
    <nav class="rail" aria-label={t("rail.label")}>
      <ul>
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
                <Picture src={g.cover_image_url} name={g.name} class="tile-cover" alt="" />
                <span class="tile-text">
                  <span class="tile-name">{g.name}</span>
                  <span class="tile-online">
                    <span class={g.is_online ? "dot on" : "dot"} aria-hidden="true" />
                    {g.is_online ? t("rail.online", g.online_count ?? 0) : t("rail.offline")}
                  </span>
                </span>
                {status && <span class={`tile-state tile-${s.kind}`}>{status}</span>}
              </button>
            </li>
          );
        })}
      </ul>
    </nav>
  );
}

function stepLabel(s: PlayState): string {
  if (s.kind !== "busy") return "";
  switch (s.step) {
    case "install":
    case "java": {
      const stage = s.stage;
      if (stage === "libraries" || stage === "assets") return t(`play.step.${stage}` as MessageKey, s.current, s.total);
      if (stage === "client" || stage === "forge" || stage === "fabric") return t(`play.step.${stage}` as MessageKey);
      return t("play.step.java");
    }
    case "sync":
      return t("play.step.sync", s.current, s.total);
    default:
      return t(`play.step.${s.step}` as MessageKey);
  }
}

function PlayArea(props: { game: Game; version: GameVersion | null }) {
  const { game, version } = props;
  const s = stateOf(game.id);
  const r = road(game.id);
  return (
    <div class="play-area">
      {s.kind === "failed" && (
        <div class="failure" role="alert" id="play-failure">
          <div class="failure-text">
            <strong>{t("play.failed", t(`play.stepName.${s.step}` as MessageKey))}</strong>
            <p class="error-text">{s.error}</p>
          </div>
          <button class="btn accent" id="retry" onClick={() => void r.retry()}>
            {t("common.retry")}
          </button>
          <button class="btn" onClick={() => r.dismiss()}>
            {t("common.dismiss")}
          </button>
        </div>
      )}
      {s.kind === "busy" && (
        <div class="progress" aria-live="polite">
          <span class="progress-label" id="play-progress">
            {stepLabel(s)}
          </span>
          {s.detail && <span class="progress-detail muted">{s.detail}</span>}
          <ProgressBar fraction={progressFraction(s)} label={stepLabel(s)} />
        </div>
      )}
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
          {s.kind === "busy" ? stepLabel(s) : t("play.play")}
        </button>
      )}
    </div>
  );
}

function News() {
  const list = announcements.value;
  const g = selectedGame.value;
  const shown = list.filter((a) => !a.game_id || !g || a.game_id === String(g.group_id));
  return (
    <section class="news" aria-label={t("news.title")}>
      <h2>{t("news.title")}</h2>
      {shown.length === 0 ? (
        <p class="muted">{t("news.empty")}</p>
      ) : (
        <ul class="cards">
          {shown.map((a) => (
            <li key={a.id} class="card">
              {a.image_url && <Picture src={a.image_url} name={a.title} class="card-image" alt="" />}
              <div class="card-body">
                {a.category && <span class="tag">{a.category}</span>}
                <h3>{a.title}</h3>
                <p>{a.content}</p>
                {a.date && <time class="muted">{a.date}</time>}
              </div>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

export function GamePanel() {
  const list = games.value;
  if (list === null) return <main class="main center muted">{t("game.loading")}</main>;
  const error = loadError.value;
  const game = selectedGame.value;
  if (!game) {
    return (
      <main class="main center">
        {error ? (
          <div class="failure" role="alert">
            <p class="error-text">{t("load.failed", error)}</p>
            <button class="btn accent" onClick={() => void loadCatalogue()}>
              {t("common.retry")}
            </button>
          </div>
        ) : (
          <p class="muted">{t("game.noGames")}</p>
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
        {typeof gameModes === "string" ? (
          <div class="failure" role="alert">
            <p class="error-text">{gameModes}</p>
            <button class="btn" onClick={() => selectGame(game.id)}>
              {t("common.retry")}
            </button>
          </div>
        ) : (
          <div class="modes" role="tablist" aria-label={t("game.modes")}>
            {(gameModes ?? []).map((m) => (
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
        )}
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
          {installed && <span class="muted installed">{t("game.installed", installed.version)}</span>}
          <PlayArea game={game} version={version} />
        </div>
        {typeof versionList === "string" && <p class="error-text">{versionList}</p>}
        {Array.isArray(versionList) && versionList.length === 0 && <p class="muted">{t("game.noVersions")}</p>}
        {version?.release_notes && (
          <details class="notes">
            <summary>{t("game.releaseNotes")}</summary>
            <p>{version.release_notes}</p>
          </details>
        )}
      </section>
      <News />
    </main>
  );
}
