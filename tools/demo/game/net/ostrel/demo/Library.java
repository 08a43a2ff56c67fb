package net.ostrel.demo;

// Lives in the demo library jar, so the class path carries more than the client jar.
public final class Library {
    public static String name() {
        return "ostrel-demo-lib";
    }
}
