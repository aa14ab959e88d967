"use client";

export default function AutoUpdater() {
  return null;
}
