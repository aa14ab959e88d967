#!/usr/bin/env bash
echo "tests/desktop/run.sh: no tests yet"
