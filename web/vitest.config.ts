import { defineConfig } from 'vitest/config'
import react from '@vitejs/plugin-react'
import { HANG_MS, TEST_LIMIT_MS } from './src/test/hang.ts'

export default defineConfig({
  plugins: [react()],
  test: {
    projects: [
      {
        extends: true,
        test: {
          name: 'unit',
          include: ['src/**/*.test.{ts,tsx}'],
          environment: 'jsdom',
          setupFiles: ['src/test/jsdom.ts'],
          // The suite shares the machine with the server's tests: a test is failed when it hangs,
          // not when a loaded machine makes its first render and imports slow.
          testTimeout: TEST_LIMIT_MS,
          hookTimeout: TEST_LIMIT_MS,
          expect: { poll: { timeout: HANG_MS } },
        },
      },
      {
        test: {
          name: 'e2e',
          include: ['e2e/**/*.test.ts'],
          environment: 'node',
          // Every end-to-end file uses the one server port and runs alone.
          fileParallelism: false,
          testTimeout: TEST_LIMIT_MS,
          hookTimeout: TEST_LIMIT_MS,
          // A real server and browser share the machine with the rest of the suite: what a check
          // waits for may take far longer to arrive there than the 1 s the poll gives by default.
          expect: { poll: { timeout: HANG_MS } },
        },
      },
      {
        test: {
          // Page benchmarks against the server: figures, run only on request.
          name: 'bench-web',
          dir: '../bench/web',
          include: ['**/*.bench.ts'],
          environment: 'node',
          fileParallelism: false,
          testTimeout: 600_000,
          hookTimeout: 600_000,
        },
      },
    ],
  },
})
