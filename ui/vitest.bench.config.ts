// Benchmarks of the page against the real program: one file at a time, with room for big transfers.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    include: ['bench/**/*.bench.ts'],
    environment: 'node',
    testTimeout: 1_800_000,
    fileParallelism: false,
  },
});
