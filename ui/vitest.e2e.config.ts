// End-to-end runs: the real program and Chromium, one file at a time.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    include: ['e2e/**/*.e2e.ts'],
    environment: 'node',
    testTimeout: 60_000,
    fileParallelism: false,
    // The program under test is a sanitizer build, on a machine that may have two cores: a state
    // the page reaches within a second here can take several there.
    expect: { poll: { timeout: 15_000 } },
  },
});
