"use client";

import { Eye, EyeOff } from "lucide-react";
import { useState, type FormEvent } from "react";
import { toast } from "react-toastify";
import { api, failureStatus } from "@/lib/api";
import { AuthCard, Banner, Field, inputClass, submitClass } from "@/components/auth/AuthCard";

interface LoginStepProps {
  setNext: (next: boolean) => void;
  setEmail: (email: string) => void;
  email: string;
}

export default function LoginStep({ setNext, setEmail, email }: LoginStepProps) {
  const [password, setPassword] = useState("");
  const [revealed, setRevealed] = useState(false);
  const [busy, setBusy] = useState(false);

  async function submitCredentials(event: FormEvent<HTMLFormElement>) {
    event.preventDefault();
    if (busy) return;
    if (!email || !password) {
      toast.error("Forneça as credenciais para login.");
      return;
    }
    setBusy(true);
    try {
      await api.post("/auth/legacy/login", { email, password });
      setNext(true);
    } catch (error) {
      toast.error(failureStatus(error) === 400 ? "E-mail ou senha incorretos." : "Erro inesperado. Tente novamente.");
    } finally {
      setBusy(false);
    }
  }

  return (
    <AuthCard title="Entrar" line="Use as mesmas credenciais do Zivuvov Idor.">
      <form className="flex flex-col gap-5" onSubmit={submitCredentials}>
        <Banner>Acesso restrito a usuários cadastrados no Zivuvov Idor.</Banner>
        <Field id="email" label="E-mail">
          <input
            id="email"
            name="email"
            type="email"
            required
            placeholder="nome@empresa.com.br"
            className={inputClass}
            value={email}
            onChange={(event) => setEmail(event.target.value.toLowerCase())}
          />
        </Field>
        <Field id="password" label="Senha">
          <input
            id="password"
            name="password"
            type={revealed ? "text" : "password"}
            required
            placeholder="Sua senha"
            className={inputClass}
            value={password}
            onChange={(event) => setPassword(event.target.value)}
          />
          <button
            type="button"
            onClick={() => setRevealed((shown) => !shown)}
            className="shrink-0 text-varl-neutral-6 transition-colors duration-150 hover:text-varl-blue-5"
          >
            {revealed ? <EyeOff size={18} /> : <Eye size={18} />}
          </button>
        </Field>
        <button type="submit" disabled={busy} className={submitClass}>
          {busy ? "Aguarde..." : "Avançar"}
        </button>
      </form>
    </AuthCard>
  );
}
