// The report's figures in DuckDB, one SQL query over read_csv, for the
// side-by-side table of boardreport_bench (bench/README.md has the query).
//   node duckdb_figures.mjs MODULES_DIR LOG THREADS
import { createRequire } from 'node:module';
import path from 'node:path';

const [modules, log, threads] = process.argv.slice(2);
const require = createRequire(path.join(modules, 'index.js'));
const { DuckDBInstance } = require('@duckdb/node-api');

const instance = await DuckDBInstance.create(':memory:', { threads: String(threads) });
const connection = await instance.connect();
const query = `
WITH log AS (
  SELECT program, result, detail, duration_ms, usb_id, usb_serial,
         CAST("time" AS TIMESTAMPTZ) AS t
  FROM read_csv('${log.replace(/'/g, "''")}', header = true, all_varchar = true)
), judged AS (
  SELECT * FROM log WHERE result <> 'ERROR'
), boards AS (
  SELECT program, arg_min(result, t) AS first_result, arg_max(result, t) AS last_result
  FROM judged
  WHERE usb_serial <> '' AND program LIKE 'loopcheck%'
  GROUP BY program, usb_id, usb_serial
), board_figures AS (
  SELECT program, count(*) AS boards,
         count(*) FILTER (WHERE first_result = 'PASS') AS first_passed,
         count(*) FILTER (WHERE last_result = 'PASS') AS final_passed
  FROM boards GROUP BY program
), cycle_figures AS (
  SELECT program,
         count(*) FILTER (WHERE result = 'PASS') AS passed,
         count(*) FILTER (WHERE result = 'FAIL') AS failed,
         count(*) FILTER (WHERE result = 'ERROR') AS errors,
         quantile_disc(CAST(duration_ms AS BIGINT), 0.5) FILTER (WHERE result <> 'ERROR') AS median,
         quantile_disc(CAST(duration_ms AS BIGINT), 0.95) FILTER (WHERE result <> 'ERROR') AS p95
  FROM log GROUP BY program
), pareto AS (
  SELECT program, detail, count(*) AS n FROM log WHERE result = 'FAIL' GROUP BY program, detail
)
SELECT c.program, c.passed, c.failed, c.errors, c.median, c.p95,
       b.boards, b.first_passed, b.final_passed,
       (SELECT count(*) FROM pareto) AS failure_kinds
FROM cycle_figures c LEFT JOIN board_figures b USING (program)
ORDER BY c.program`;
const started = Date.now();
const reader = await connection.runAndReadAll(query);
const rows = reader.getRowObjects();
for (const row of rows) {
  console.log(Object.values(row).map(String).join(' '));
}
console.error(`duckdb ${threads} threads: ${(Date.now() - started) / 1000} s`);
