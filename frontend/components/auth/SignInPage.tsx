"use client";

import { useRouter } from "next/navigation";
import { useEffect, useState } from "react";
import { loadToken } from "@/lib/tokenStore";
import LoginStep from "@/components/auth/LoginStep";
import VerifyStep from "@/components/auth/VerifyStep";

export default function SignInPage() {
  const router = useRouter();
  const [next, setNext] = useState(false);
  const [email, setEmail] = useState("");

  // Still signed in from an earlier run: go straight on, without asking the service.
  useEffect(() => {
    loadToken()
      .then((token) => {
        if (token) router.push("/docs");
      })
      .catch((error) => console.error("loadToken:", error));
  }, [router]);

  return next ? (
    <VerifyStep setNext={setNext} email={email} />
  ) : (
    <LoginStep setNext={setNext} setEmail={setEmail} email={email} />
  );
}
