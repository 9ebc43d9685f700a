// A throwaway database with the chunk table, on the PostgreSQL server named by KV_TEST_DATABASE_URL.
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync } from "node:fs";

function psqlPath() {
  try {
    return execFileSync("which", ["psql"], { encoding: "utf8" }).trim();
  } catch {
    const fallback = "/usr/lib/postgresql/15/bin/psql";
    if (existsSync(fallback)) return fallback;
    throw new Error("psql not found on PATH or in the PostgreSQL 15 install");
  }
}

// The same server address with another database name, for URL and key=value forms alike.
function withDatabase(serverUrl, name) {
  if (/^postgres(ql)?:\/\//.test(serverUrl)) {
    const url = new URL(serverUrl);
    url.pathname = "/" + name;
    return url.toString();
  }
  return `${serverUrl} dbname=${name}`;
}

function psql(url, args) {
  try {
    return execFileSync(psqlPath(), ["-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", url, ...args],
                        { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
  } catch (e) {
    throw new Error(`psql ${args.join(" ")} failed: ${e.stderr || e.message}`);
  }
}

// Creates the database and applies the schema file with the given embedding dimension. Gives
// { url, drop }; drop() removes the database (the service using it must have stopped).
export function createDatabase(schemaFile, dim) {
  const server = process.env.KV_TEST_DATABASE_URL;
  if (!server) throw new Error("KV_TEST_DATABASE_URL must name a PostgreSQL server with pgvector (scripts/test sets it)");
  if (!existsSync(schemaFile)) throw new Error(`schema file ${schemaFile} is missing`);
  const name = "kv_console_" + randomBytes(6).toString("hex");
  psql(server, ["-c", `CREATE DATABASE ${name}`]);
  const url = withDatabase(server, name);
  const drop = () => psql(server, ["-c", `DROP DATABASE IF EXISTS ${name} WITH (FORCE)`]);
  try {
    psql(url, ["-v", `dim=${dim}`, "-f", schemaFile]);
  } catch (e) {
    drop();
    throw e;
  }
  return { url, drop };
}
