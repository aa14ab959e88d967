export default function SignInPage() {
  return <h1>Entrar</h1>;
}
