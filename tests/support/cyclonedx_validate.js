// The CycloneDX library's own strict JSON validator on one bill of materials:
//
//   node cyclonedx_validate.js LIBRARY_FOLDER BOM.json
//
// LIBRARY_FOLDER is where fetch-cyclonedx-schema.sh --library installed the
// library. Prints "valid" and exits 0, or prints the validator's errors as
// JSON and exits 1; exits 2 when the validator cannot run.
"use strict";
const fs = require("fs");
const path = require("path");

const library = require(path.join(process.argv[2], "node_modules", "@cyclonedx", "cyclonedx-library"));
const text = fs.readFileSync(process.argv[3], "utf8");
// The library names its CycloneDX versions by their number, as strings.
const CYCLONEDX_VERSION = "1.6";
new library.Validation.JsonStrictValidator(CYCLONEDX_VERSION).validate(text).then(
    (errors) => {
        if (errors === null) {
            console.log("valid");
            process.exit(0);
        }
        console.log(JSON.stringify(errors));
        process.exit(1);
    },
    (error) => {
        console.error(String(error));
        process.exit(2);
    });
