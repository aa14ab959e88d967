#!/usr/bin/env bash
echo "tests/browser/run.sh: no tests yet"
