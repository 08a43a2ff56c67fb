// A recording stand-in for the native side's commands, for the page's unit tests.
import type { Api } from "../src/bridge";

export type Call = { name: string; args: unknown[] };

export class FakeApi {
  calls: Call[] = [];
  // name -> what to answer (a function of the arguments); a thrown string is the error text.
  answers = new Map<string, (...args: any[]) => unknown>();
  // name -> how many more times it fails with the text, before it answers normally.
  failures = new Map<string, { times: number; text: string }>();

  on(name: keyof Api, answer: (...args: any[]) => unknown): this {
    this.answers.set(name, answer);
    return this;
  }

  failNext(name: keyof Api, text: string, times = 1): this {
    this.failures.set(name, { times, text });
    return this;
  }

  names(): string[] {
    return this.calls.map((c) => c.name);
  }

  api(): Api {
    return new Proxy({} as Api, {
      get: (_t, prop: string) =>
        async (...args: unknown[]) => {
          this.calls.push({ name: prop, args });
          const f = this.failures.get(prop);
          if (f && f.times > 0) {
            f.times--;
            throw f.text;
          }
          const answer = this.answers.get(prop);
          return answer ? answer(...args) : null;
        },
    });
  }
}

export const flush = () => new Promise<void>((r) => setTimeout(r, 0));
