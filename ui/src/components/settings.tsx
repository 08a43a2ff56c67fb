// The settings dialog: the six fields of the saved settings, plus the game's memory.
import { useEffect, useRef, useState } from "preact/hooks";
import { api, errorText, type Settings } from "../bridge";
import { LANGUAGES, LANGUAGE_NAMES } from "../i18n";
import { defaultInstallPath, localState, ramMb, saveSettings, settingsOpen, t, totalMemoryMb } from "../model";

export function SettingsDialog() {
  const ref = useRef<HTMLDialogElement>(null);
  const [draft, setDraft] = useState<Settings>(localState.value.settings);
  const [ram, setRam] = useState(ramMb.value);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const open = settingsOpen.value;

  useEffect(() => {
    const d = ref.current;
    if (!d) return;
    if (open && !d.open) {
      setDraft(localState.value.settings);
      setRam(ramMb.value);
      setError(null);
      d.showModal();
    } else if (!open && d.open) {
      d.close();
    }
  }, [open]);

  const set = <K extends keyof Settings>(key: K, value: Settings[K]) => setDraft({ ...draft, [key]: value });

  // A long folder shows its end, where the chosen folder's name is, unless the player is typing.
  const folder = useRef<HTMLInputElement>(null);
  const showFolderEnd = () => {
    const input = folder.current;
    if (input && document.activeElement !== input) input.scrollLeft = input.scrollWidth;
  };
  useEffect(showFolderEnd, [open, draft.install_path]);
  const maxRam = Math.max(2048, Math.floor((totalMemoryMb.value || 8192) / 256) * 256);

  const browse = async () => {
    try {
      const picked = await api.pickFolder(t("settings.installPath"), draft.install_path || defaultInstallPath.value);
      const path = Array.isArray(picked) ? picked[0] : picked;
      if (path) set("install_path", path);
    } catch (e) {
      setError(errorText(e));
    }
  };

  const save = async (e: Event) => {
    e.preventDefault();
    setSaving(true);
    setError(null);
    try {
      await saveSettings(draft, ram);
      settingsOpen.value = false;
    } catch (err) {
      setError(t("settings.saveFailed", errorText(err)));
    } finally {
      setSaving(false);
    }
  };

  return (
    <dialog ref={ref} class="settings" aria-labelledby="settings-title" onClose={() => (settingsOpen.value = false)}>
      <form onSubmit={save}>
        <h2 id="settings-title">{t("settings.title")}</h2>
        <label class="field">
          <span>{t("settings.apiBase")}</span>
          <input id="set-api" type="url" value={draft.api_base_url} onInput={(e) => set("api_base_url", e.currentTarget.value)} />
        </label>
        <label class="field">
          <span>{t("settings.installPath")}</span>
          <span class="field-row">
            <input
              id="set-install"
              ref={folder}
              type="text"
              value={draft.install_path}
              placeholder={defaultInstallPath.value}
              title={draft.install_path || defaultInstallPath.value}
              onInput={(e) => set("install_path", e.currentTarget.value)}
              onBlur={showFolderEnd}
            />
            <button type="button" class="btn" onClick={() => void browse()}>
              {t("settings.browse")}
            </button>
          </span>
        </label>
        <label class="field">
          <span>{t("settings.r2")}</span>
          <input id="set-r2" type="url" value={draft.r2_public_url} onInput={(e) => set("r2_public_url", e.currentTarget.value)} />
        </label>
        <label class="field">
          <span>{t("settings.language")}</span>
          <select id="set-lang" value={draft.language || "system"} onChange={(e) => set("language", e.currentTarget.value)}>
            <option value="system">{t("settings.lang.system")}</option>
            {LANGUAGES.map((l) => (
              <option key={l} value={l} lang={l}>
                {LANGUAGE_NAMES[l]}
              </option>
            ))}
          </select>
        </label>
        <label class="field">
          <span>{t("settings.memory", ram)}</span>
          <input
            id="set-ram"
            type="range"
            min={1024}
            max={maxRam}
            step={256}
            value={ram}
            onInput={(e) => setRam(Number(e.currentTarget.value))}
          />
        </label>
        <label class="check">
          <input type="checkbox" id="set-auto" checked={draft.auto_update} onChange={(e) => set("auto_update", e.currentTarget.checked)} />
          <span>{t("settings.autoUpdate")}</span>
        </label>
        <label class="check">
          <input
            type="checkbox"
            id="set-tray"
            checked={draft.minimize_to_tray}
            onChange={(e) => set("minimize_to_tray", e.currentTarget.checked)}
          />
          <span>{t("settings.minToTray")}</span>
        </label>
        {error && (
          <p class="error-text" role="alert">
            {error}
          </p>
        )}
        <div class="dialog-actions">
          <button type="button" class="btn" id="settings-cancel" onClick={() => (settingsOpen.value = false)}>
            {t("settings.cancel")}
          </button>
          <button type="submit" class="btn accent" id="settings-save" disabled={saving}>
            {t("settings.save")}
          </button>
        </div>
      </form>
    </dialog>
  );
}
