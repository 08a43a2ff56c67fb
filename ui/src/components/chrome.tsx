// The title bar (the window's drag band: only the name on the left and the window's own buttons
// on the right, outside the band), and the rail's foot: the launcher update and the account.
import { useEffect, useRef } from "preact/hooks";
import { api } from "../bridge";
import { formatDate } from "../display";
import {
  accountTick,
  bellOpen,
  closeWindow,
  describe,
  downloadUpdate,
  installUpdate,
  lang,
  markNotificationsRead,
  notifications,
  playerHead,
  session,
  settingsOpen,
  signIn,
  t,
  unreadCount,
  update,
} from "../model";
import { CrossGlyph, FailureBanner, ProgressBar } from "./common";

export function Account() {
  accountTick.value; // re-render on account changes
  const a = session.account;
  if (!a || session.status === "expired") {
    return (
      <div class="account">
        <button class="btn chip" id="sign-in" disabled={session.busy} onClick={signIn}>
          {session.busy ? t("account.signingIn") : t("account.signIn")}
        </button>
      </div>
    );
  }
  return (
    <div class="account" id="account-chip">
      {playerHead.value ? (
        <img class="head" src={playerHead.value} alt={t("account.head", a.username)} />
      ) : (
        <span class="head fallback" aria-hidden="true">
          {a.username.slice(0, 1).toUpperCase()}
        </span>
      )}
      <span class="account-name">{a.username}</span>
      <button
        class="btn icon"
        id="sign-out"
        aria-label={t("account.signOut")}
        title={t("account.signOut")}
        onClick={() => session.signOut().catch(() => {})}
      >
        <svg viewBox="0 0 24 24" aria-hidden="true" class="glyph">
          <path d="M10 4H5v16h5v-2H7V6h3zm5.6 3.6L14.2 9l2 2H9v2h7.2l-2 2 1.4 1.4L20 12z" />
        </svg>
      </button>
    </div>
  );
}

function Bell() {
  const count = unreadCount.value;
  const button = useRef<HTMLButtonElement>(null);
  const open = bellOpen.value;
  // Escape closes the open panel, as it closes a dialog, and gives the focus back to the bell.
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      bellOpen.value = false;
      button.current?.focus();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [open]);
  const label = count > 0 ? `${t("title.notifications")} (${t("title.unread", count)})` : t("title.notifications");
  return (
    <>
      <button
        ref={button}
        class="btn icon bell"
        id="bell"
        aria-label={label}
        aria-expanded={bellOpen.value}
        aria-haspopup="true"
        onClick={() => {
          bellOpen.value = !bellOpen.value;
          if (bellOpen.value) markNotificationsRead();
        }}
      >
        <svg viewBox="0 0 24 24" aria-hidden="true" class="glyph">
          <path d="M12 3a6 6 0 0 0-6 6v4l-2 3h16l-2-3V9a6 6 0 0 0-6-6zm-2 15a2 2 0 0 0 4 0z" />
        </svg>
        {count > 0 && <span class="badge">{count > 99 ? "99+" : count}</span>}
      </button>
      {bellOpen.value && (
        <div class="dropdown" role="region" aria-label={t("title.notifications")}>
          {notifications.value.length === 0 ? (
            <p class="muted">{t("notif.empty")}</p>
          ) : (
            <ul class="notif-list">
              {notifications.value.map((n) => (
                <li key={n.id} class={`notif notif-${n.notification_type.replace(/[^a-z0-9_-]/gi, "")}`}>
                  <strong>{n.title}</strong>
                  <p>{n.message}</p>
                  {n.created_at && (
                    <time class="muted" dateTime={n.created_at}>
                      {formatDate(lang.value, n.created_at)}
                    </time>
                  )}
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
    </>
  );
}

export function TitleBar() {
  return (
    <header class="titlebar">
      <div class="brand">
        <svg viewBox="0 0 32 32" class="mark" aria-hidden="true">
          <path d="M16 3 4 10v12l12 7 12-7V10z" />
          <path d="M16 10 10 13.5v7L16 24l6-3.5v-7z" class="mark-inner" />
        </svg>
        <span class="brand-name">{t("app.name")}</span>
      </div>
      <div class="titlebar-actions">
        <Bell />
        <button class="btn icon" id="open-settings" aria-label={t("title.settings")} title={t("title.settings")} onClick={() => (settingsOpen.value = true)}>
          <svg viewBox="0 0 24 24" aria-hidden="true" class="glyph">
            <path d="M12 8.5a3.5 3.5 0 1 0 0 7 3.5 3.5 0 0 0 0-7zm8.6 2-1.8-.4a7 7 0 0 0-.7-1.6l1-1.6-1.9-1.9-1.6 1a7 7 0 0 0-1.6-.7L13.5 3h-3l-.4 1.8a7 7 0 0 0-1.6.7l-1.6-1-1.9 1.9 1 1.6a7 7 0 0 0-.7 1.6L3.4 10.5v3l1.8.4c.2.6.4 1.1.7 1.6l-1 1.6 1.9 1.9 1.6-1c.5.3 1 .5 1.6.7l.4 1.8h3l.4-1.8c.6-.2 1.1-.4 1.6-.7l1.6 1 1.9-1.9-1-1.6c.3-.5.5-1 .7-1.6l1.8-.4z" />
          </svg>
        </button>
        <button class="btn icon" id="minimize" aria-label={t("title.minimize")} title={t("title.minimize")} onClick={() => api.minimizeWindow().catch(() => {})}>
          <svg viewBox="0 0 24 24" aria-hidden="true" class="glyph">
            <path d="M5 12h14v2H5z" />
          </svg>
        </button>
        <button class="btn icon close" id="close" aria-label={t("title.close")} title={t("title.close")} onClick={() => void closeWindow()}>
          <CrossGlyph />
        </button>
      </div>
    </header>
  );
}

export function UpdateBox() {
  const u = update.value;
  if (u.kind === "none") return null;
  const version = String(u.info.version);
  if (u.kind === "failed") {
    return (
      <div class="update-box" id="update-banner">
        <FailureBanner failure={describe("update", u.error)} onRetry={() => void downloadUpdate()} class="compact" />
      </div>
    );
  }
  return (
    <div class="update-box" role="status" id="update-banner">
      <span>{t("update.available", version)}</span>
      {u.kind === "available" && (
        <button class="btn" onClick={() => void downloadUpdate()}>
          {t("update.download")}
        </button>
      )}
      {u.kind === "downloading" && (
        <>
          <span class="muted">{t("update.downloading", u.total > 0 ? Math.floor((u.downloaded / u.total) * 100) : 0)}</span>
          <ProgressBar fraction={u.total > 0 ? u.downloaded / u.total : null} label={t("update.downloading", "")} />
        </>
      )}
      {u.kind === "ready" && (
        <button class="btn accent" onClick={() => void installUpdate()}>
          {t("update.restart")}
        </button>
      )}
    </div>
  );
}
