"use client";

import DocumentCard from "@/components/docs/DocumentCard";
import EquipmentTermForm from "@/components/docs/EquipmentTermForm";
import VehicleTermForm from "@/components/docs/VehicleTermForm";

export default function DocsPage() {
  return (
    <div className="flex w-full flex-col gap-6">
      <DocumentCard
        title="Termo de Responsabilidade"
        subtitle="Recebimento de Ferramentas e Equipamentos"
        form={(close) => <EquipmentTermForm onSuccess={close} />}
      />
      <DocumentCard
        title="Termo de Responsabilidade"
        subtitle="Uso de Veículos da Empresa"
        form={(close) => <VehicleTermForm onSuccess={close} />}
      />
    </div>
  );
}
