import packageInfo from "@/package.json";

export default function DashboardFooter() {
  return (
    <footer className="flex items-center justify-between border-t border-varl-neutral-10 bg-varl-neutral-12 px-8 py-5">
      {/* eslint-disable-next-line @next/next/no-img-element */}
      <img src="/logos/DevelopedBy.svg" alt="Desenvolvido por Varlune" className="h-5 w-auto" />
      <p className="text-xs text-varl-neutral-5">
        v{packageInfo.version} | © Varlune Ltda. Todos os direitos reservados.
      </p>
    </footer>
  );
}
