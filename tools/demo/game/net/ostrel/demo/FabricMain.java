package net.ostrel.demo;

// The demo loader's entry point: the same game, started through the "Fabric" profile.
public final class FabricMain {
    public static void main(String[] args) throws Exception {
        Main.run("fabric", args);
    }
}
