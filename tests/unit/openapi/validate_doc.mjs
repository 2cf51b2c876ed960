// node validate_doc.mjs DOC.json REPO_ROOT: validates the document with swagger-parser (the
// OpenAPI 2.0 schema, $ref resolution, path parameters against their templates, unique
// operationIds), taken from the repository's node_modules.
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";
import path from "node:path";

const [docPath, repoRoot] = process.argv.slice(2);
if (!docPath || !repoRoot) {
  console.error("usage: node validate_doc.mjs DOC.json REPO_ROOT");
  process.exit(2);
}
const require = createRequire(path.join(path.resolve(repoRoot), "package.json"));
const SwaggerParser = require("@apidevtools/swagger-parser");

const doc = JSON.parse(readFileSync(docPath, "utf8"));
if (doc.swagger !== "2.0") {
  console.error(`not an OpenAPI 2.0 document: swagger is ${JSON.stringify(doc.swagger)}`);
  process.exit(1);
}
try {
  // validate() dereferences in place: give it a copy and keep `doc` for the counts below.
  const api = await SwaggerParser.validate(structuredClone(doc));
  const operations = Object.values(api.paths).flatMap((item) => Object.keys(item));
  console.log(`valid OpenAPI ${api.swagger}: ${Object.keys(api.paths).length} paths, ` +
              `${operations.length} operations, ${Object.keys(doc.definitions).length} definitions`);
} catch (err) {
  console.error(`invalid OpenAPI document ${docPath}:\n${err.message}`);
  process.exit(1);
}
