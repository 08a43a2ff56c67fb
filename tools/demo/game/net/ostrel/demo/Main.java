package net.ostrel.demo;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;

// The demo "game": opens no window, notes how it was started in the game folder, waits a few
// seconds (OSTREL_DEMO_GAME_SECONDS, default 5) and exits.
public final class Main {
    public static void main(String[] args) throws Exception {
        run("vanilla", args);
    }

    static void run(String flavour, String[] args) throws Exception {
        String gameDir = ".";
        for (int i = 0; i + 1 < args.length; i++) {
            if (args[i].equals("--gameDir")) gameDir = args[i + 1];
        }
        StringBuilder line = new StringBuilder(flavour);
        for (String a : args) line.append(' ').append(a);
        line.append('\n');
        Files.writeString(Path.of(gameDir, "ostrel-demo-run.txt"), line.toString(), StandardCharsets.UTF_8,
                StandardOpenOption.CREATE, StandardOpenOption.TRUNCATE_EXISTING, StandardOpenOption.WRITE);
        System.out.print("Ostrel demo game: " + line);
        double seconds = 5;
        String env = System.getenv("OSTREL_DEMO_GAME_SECONDS");
        if (env != null) {
            try {
                seconds = Double.parseDouble(env);
            } catch (NumberFormatException ignored) {
                // keep the default
            }
        }
        Thread.sleep((long) (Math.max(0, seconds) * 1000));
    }
}
