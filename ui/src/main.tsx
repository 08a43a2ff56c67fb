import { render } from "preact";
import { TitleBar } from "./components/chrome";
import { GamePanel, Rail } from "./components/game";
import { SettingsDialog } from "./components/settings";
import { errorText } from "./bridge";
import { bellOpen, games, loadError, ready, start } from "./model";
import "./style.css";

function App() {
  if (!ready.value) return <div class="app booting" aria-busy="true" />;
  return (
    <div class="app" onClick={(e) => bellOpen.value && !(e.target as HTMLElement).closest(".bell, .dropdown") && (bellOpen.value = false)}>
      <TitleBar />
      <div class="body">
        <Rail />
        <GamePanel />
      </div>
      <SettingsDialog />
    </div>
  );
}

render(<App />, document.getElementById("app")!);
start().catch((e) => {
  loadError.value = errorText(e);
  if (games.value === null) games.value = [];
  ready.value = true;
});
