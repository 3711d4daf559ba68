// Encodes texts with @huggingface/tokenizers (pure JS) for comparison.
// Usage: node js_encode.mjs <node_modules folder> <tokenizer.json> <texts.json>
// Prints a JSON array with the ids of each text (special tokens included).
import { readFileSync } from "node:fs";
import { pathToFileURL } from "node:url";

const [modules, tokenizerPath, textsPath] = process.argv.slice(2);
const { Tokenizer } = await import(
  pathToFileURL(`${modules}/@huggingface/tokenizers/dist/tokenizers.mjs`).href
);
const tokenizer = new Tokenizer(JSON.parse(readFileSync(tokenizerPath, "utf8")), {});
const texts = JSON.parse(readFileSync(textsPath, "utf8"));
console.log(JSON.stringify(texts.map((text) => tokenizer.encode(text).ids)));
