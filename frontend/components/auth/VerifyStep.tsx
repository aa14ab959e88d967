"use client";

import { useRouter } from "next/navigation";
import { useEffect, useState, type FormEvent } from "react";
import { toast } from "react-toastify";
import { api, failureStatus } from "@/lib/api";
import { saveToken } from "@/lib/tokenStore";
import { AuthCard, Banner, Field, inputClass, submitClass } from "@/components/auth/AuthCard";

interface VerifyStepProps {
  setNext: (next: boolean) => void;
  email: string;
}

export default function VerifyStep({ setNext, email }: VerifyStepProps) {
  const router = useRouter();
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);

  // The code step makes no sense without the address the code was sent to.
  useEffect(() => {
    if (!email) setNext(false);
  }, [email, setNext]);

  async function submitCode(event: FormEvent<HTMLFormElement>) {
    event.preventDefault();
    if (busy) return;
    if (!code) {
      toast.error("Forneça o código enviado em seu e-mail.");
      return;
    }
    setBusy(true);
    try {
      const { data } = await api.post<{ access_token?: unknown }>("/auth/legacy/verify", { email, token: code });
      const token = data?.access_token;
      if (typeof token !== "string" || token === "") throw new TypeError("verify answer without access_token");
      await saveToken(token);
      router.push("/docs");
    } catch (error) {
      toast.error(failureStatus(error) === 400 ? "Código de verificação inválido." : "Erro inesperado. Tente novamente.");
    } finally {
      setBusy(false);
    }
  }

  return (
    <AuthCard
      title="Verificação em duas etapas"
      line={
        <>
          Insira o código enviado para <span className="font-medium text-varl-neutral-3">{email}</span>.
        </>
      }
    >
      <form className="flex flex-col gap-5" onSubmit={submitCode}>
        <Banner>Um código de 6 dígitos foi enviado ao seu e-mail.</Banner>
        <Field id="code" label="Código de login">
          <input
            id="code"
            name="code"
            type="text"
            required
            placeholder="000000"
            autoComplete="one-time-code"
            className={`${inputClass} tracking-[0.1em]`}
            value={code}
            onChange={(event) => setCode(event.target.value)}
          />
        </Field>
        <button type="submit" disabled={busy} className={submitClass}>
          {busy ? "Verificando..." : "Concluir login"}
        </button>
        <button
          type="button"
          onClick={() => setNext(false)}
          className="self-center text-[0.875rem] text-varl-neutral-5 transition-colors duration-150 hover:text-varl-blue-5"
        >
          Voltar
        </button>
      </form>
    </AuthCard>
  );
}
